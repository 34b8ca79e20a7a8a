// One row of the text diff: change-block bar, line numbers (the staging gutter), coloured text.
import { memo, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { cn } from "@/components/ui/cn";
import type { LineType } from "@/diff/lineMeta";
import type { BlockState, LineState } from "./lineStaging";
import { splitTokensAtRange, tokenizeLine, type CharRange } from "./tokens";

export const LONG_LINE_CUT = 3000;

const LINE_KIND: Record<LineType, string> = {
  Context: "context",
  Addition: "added",
  Deletion: "removed",
  HunkHeader: "hunk-header",
};

/** Where a long line is cut: never between the two halves of a surrogate pair. */
export function cutLength(text: string): number {
  if (text.length <= LONG_LINE_CUT) return text.length;
  const code = text.charCodeAt(LONG_LINE_CUT - 1);
  return code >= 0xd800 && code <= 0xdbff ? LONG_LINE_CUT - 1 : LONG_LINE_CUT;
}

/** The highlight to draw on the shown text, or null when it is invalid or cut away. */
export function visibleHighlight(range: CharRange | null, fullLength: number, shownLength: number): CharRange | null {
  if (!range || !(range.start >= 0 && range.start < range.end && range.end <= fullLength)) return null;
  const end = Math.min(range.end, shownLength);
  return end > range.start ? { start: range.start, end } : null;
}

export interface DiffLineHandlers {
  pressGutter(row: number): void;
  /** Space or Enter on a focused gutter. */
  toggleLine(row: number): void;
  pressBlock(block: number): void;
  enterRow(row: number, stageable: boolean): void;
  leaveRow(): void;
  enterBlock(block: number | null): void;
  pressText(event: ReactMouseEvent, row: number, text: HTMLElement): void;
  moveOverText(event: ReactMouseEvent, row: number, text: HTMLElement): void;
}

export interface DiffLineProps {
  index: number;
  content: string;
  type: LineType;
  oldLn: number;
  newLn: number;
  changeBlockIndex: number;
  highlight: CharRange | null;
  selection: CharRange | null;
  language: string;
  interactive: boolean;
  lineState: LineState;
  blockState: BlockState | null;
  emphasis: "staged" | "add" | "del" | null;
  blockEmphasis: boolean;
  /** The block bar of this row is its block's stop in the Tab order (its first row). */
  blockTabStop?: boolean;
  handlers: DiffLineHandlers;
}

/** Space or Enter on a focused control: `act`, and the key goes no further. */
const onActivateKey = (act: () => void) => (e: React.KeyboardEvent) => {
  if (e.key !== " " && e.key !== "Enter") return;
  e.preventDefault();
  act();
};

function sameRange(a: CharRange | null, b: CharRange | null) {
  return a === b || (a !== null && b !== null && a.start === b.start && a.end === b.end);
}

function DiffLineView(p: DiffLineProps) {
  const [expanded, setExpanded] = useState(false);
  const textRef = useRef<HTMLSpanElement>(null);
  const isLong = p.content.length > LONG_LINE_CUT;
  const shown = isLong && !expanded ? p.content.slice(0, cutLength(p.content)) : p.content;
  const hidden = p.content.length - shown.length;
  const kind = LINE_KIND[p.type];
  const stageable = p.interactive && (p.type === "Addition" || p.type === "Deletion");

  const segments = useMemo(() => {
    if (p.type === "HunkHeader") return null;
    const highlight = p.type === "Context" ? null : visibleHighlight(p.highlight, p.content.length, shown.length);
    return splitTokensAtRange(tokenizeLine(shown, p.language), highlight, p.selection);
  }, [p.type, p.highlight, p.content.length, shown, p.language, p.selection]);

  if (p.type === "HunkHeader") {
    return (
      <div className="flex min-h-[21px] bg-muted/60 text-muted-foreground" data-line-kind={kind} data-line-index={p.index}>
        <div className="w-4 shrink-0" />
        <div className="w-20 shrink-0" />
        <span className="whitespace-pre-wrap break-all px-2">{p.content}</span>
      </div>
    );
  }

  const staged = p.lineState === "Staged" && stageable;
  const gutterClass = cn(
    "flex w-20 shrink-0 select-none justify-end gap-1 pr-2 text-right text-muted-foreground",
    stageable && "cursor-pointer outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-focus",
    staged && "bg-blue-600/40 text-white",
    p.emphasis === "staged" && "bg-blue-600/70",
    p.emphasis === "add" && "bg-green-600/50",
    p.emphasis === "del" && "bg-red-600/50",
  );
  return (
    <div
      className={cn(
        "flex min-h-[21px]",
        p.type === "Addition" && "bg-green-500/10",
        p.type === "Deletion" && "bg-red-500/10",
      )}
      data-line-kind={kind}
      data-line-index={p.index}
      data-old-line={p.oldLn > 0 ? p.oldLn : undefined}
      data-new-line={p.newLn > 0 ? p.newLn : undefined}
      onMouseEnter={() => p.handlers.enterRow(p.index, stageable)}
      onMouseLeave={p.handlers.leaveRow}
    >
      <div
        className={cn(
          "w-4 shrink-0",
          p.blockState === "Staged" ? "bg-blue-500" : p.changeBlockIndex >= 0 && "bg-border/60",
          p.blockEmphasis && "bg-blue-400",
          p.changeBlockIndex >= 0 && "cursor-pointer outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-focus",
        )}
        role={p.changeBlockIndex >= 0 ? "button" : undefined}
        tabIndex={p.changeBlockIndex >= 0 ? (p.blockTabStop ? 0 : -1) : undefined}
        onKeyDown={p.changeBlockIndex >= 0 ? onActivateKey(() => p.handlers.pressBlock(p.changeBlockIndex)) : undefined}
        aria-label={p.changeBlockIndex >= 0 ? (p.blockState === "Staged" ? "Unstage change block" : "Stage change block") : undefined}
        onMouseDown={(e) => {
          if (p.changeBlockIndex < 0 || e.button !== 0) return;
          e.preventDefault();
          p.handlers.pressBlock(p.changeBlockIndex);
        }}
        onMouseEnter={() => p.handlers.enterBlock(p.changeBlockIndex >= 0 ? p.changeBlockIndex : null)}
        onMouseLeave={() => p.handlers.enterBlock(null)}
      />
      <div
        className={gutterClass}
        role={stageable ? "checkbox" : undefined}
        aria-checked={stageable ? staged : undefined}
        tabIndex={stageable ? 0 : undefined}
        onKeyDown={stageable ? onActivateKey(() => p.handlers.toggleLine(p.index)) : undefined}
        aria-label={stageable ? `${p.type === "Addition" ? "Added" : "Removed"} line ${p.type === "Addition" ? p.newLn : p.oldLn}` : undefined}
        onMouseDown={(e) => {
          if (!stageable || e.button !== 0) return;
          e.preventDefault();
          p.handlers.pressGutter(p.index);
        }}
      >
        <span className="w-9">{p.oldLn > 0 ? p.oldLn : ""}</span>
        <span className="w-9">{p.newLn > 0 ? p.newLn : ""}</span>
      </div>
      <div className="min-w-0 flex-1 whitespace-pre-wrap break-all px-2">
        <span
          ref={textRef}
          className="select-none"
          data-line-text
          onMouseDown={(e) => textRef.current && p.handlers.pressText(e, p.index, textRef.current)}
          onMouseMove={(e) => textRef.current && p.handlers.moveOverText(e, p.index, textRef.current)}
        >
          {segments!.map((s, i) => (
            <span
              key={i}
              style={s.selected ? { backgroundColor: "rgb(59, 130, 246)", color: "white" } : s.style}
              className={cn(
                s.highlighted && !s.selected && (p.type === "Deletion" ? "bg-red-600/70 text-white" : "bg-green-600/70 text-white"),
                s.selected && "text-white",
              )}
              data-selected={s.selected || undefined}
            >
              {s.content}
            </span>
          ))}
        </span>
        {isLong && (
          <button
            type="button"
            className="ml-2 rounded bg-muted px-1 text-xs text-muted-foreground hover:bg-hover"
            onMouseDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              setExpanded((x) => !x);
            }}
          >
            {expanded ? "Click to collapse" : `Click to expand (+${hidden.toLocaleString()} chars)`}
          </button>
        )}
      </div>
    </div>
  );
}

export const DiffLine = memo(DiffLineView, (a, b) => {
  for (const key of Object.keys(a) as (keyof DiffLineProps)[]) {
    if (key === "highlight" || key === "selection") {
      if (!sameRange(a[key], b[key])) return false;
    } else if (a[key] !== b[key]) return false;
  }
  return true;
});
