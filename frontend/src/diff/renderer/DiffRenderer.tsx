// A text diff drawn by its own virtual window: only the visible rows and ten on each side are
// built; their real height is measured so wrapped rows fit. The view scrolls natively, as the
// history list does (the web view's scrollbar, wheel and touch), takes the keys when focused, and
// has a middle-button autoscroll.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronUp, Dot } from "lucide-react";
import { cn } from "@/components/ui/cn";
import type { DiffTextDocument } from "@/diff/DiffTextDocument";
import type { StagingBasis } from "@/stores/stagingBasis";
import { DiffLine, type DiffLineHandlers } from "./DiffLine";
import { scrollGeometry } from "@/components/history/scaledScroll";
import {
  ROW_HEIGHT,
  autoscrollDirection,
  autoscrollStep,
  clamp,
  documentHeight,
  isAtEnd,
  keyScroll,
  maxScrollTop,
  rowWindow,
  windowShift,
} from "./geometry";
import { languageForPath } from "./languageForPath";
import { isStageable, shownLineState } from "./lineStaging";
import { lineSelectionRange } from "./textSelection";
import { useDiffTextSelection } from "./useDiffTextSelection";
import { useLineStaging } from "./useLineStaging";

export interface DiffRendererProps {
  document: DiffTextDocument;
  isInteractive: boolean;
  filePath?: string | null;
  /** The content the shown diff was made from; recorded with every line choice. */
  stagingBasis?: StagingBasis | null;
}

function useElementSize(ref: React.RefObject<HTMLElement>) {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

export function AutoscrollIndicator({ x, y, distance }: { x: number; y: number; distance: number }) {
  const direction = autoscrollDirection(distance);
  return (
    <div
      className="pointer-events-none absolute z-20 flex h-8 w-8 -translate-x-1/2 -translate-y-1/2 flex-col items-center justify-center rounded-full border border-border bg-panel/90"
      style={{ left: x, top: y }}
      data-autoscroll-direction={direction}
      aria-hidden
    >
      <ChevronUp className={cn("h-3 w-3", direction === "up" ? "text-foreground" : "text-muted-foreground")} />
      <Dot className={cn("-my-1 h-3 w-3", direction === "none" ? "text-foreground" : "text-muted-foreground")} />
      <ChevronDown className={cn("h-3 w-3", direction === "down" ? "text-foreground" : "text-muted-foreground")} />
    </div>
  );
}

export function DiffRenderer({ document: doc, isInteractive, filePath = null, stagingBasis = null }: DiffRendererProps) {
  const viewRef = useRef<HTMLDivElement>(null);
  const blockRef = useRef<HTMLDivElement>(null);
  const { width, height: viewportHeight } = useElementSize(viewRef);
  // The native scroll position of the view (pixels of its scrolled content).
  const [nativeTop, setNativeTop] = useState(0);
  const [measured, setMeasured] = useState<number | null>(null);
  const [autoscroll, setAutoscroll] = useState<{ x: number; y: number; currentY: number } | null>(null);

  // The view stands at the end (End, or scrolled there): it stays there as the rows near the end
  // are measured, which wrapped lines make taller than estimated.
  const atEndRef = useRef(false);

  const [seenDoc, setSeenDoc] = useState(doc);
  if (seenDoc !== doc) {
    setSeenDoc(doc);
    setNativeTop(0);
    setMeasured(null);
  }
  useLayoutEffect(() => {
    atEndRef.current = false;
    if (viewRef.current) viewRef.current.scrollTop = 0;
  }, [doc]);

  const interactive = isInteractive && !!filePath;
  const language = useMemo(() => languageForPath(filePath ?? ""), [filePath]);
  const totalLines = doc.totalLines;
  // A diff taller than the web view lets an element be scrolls a scaled range: the scrollbar's
  // whole run still covers the first line to the last.
  const scaled = scrollGeometry(totalLines, ROW_HEIGHT, viewportHeight);
  const factor = scaled.factor;
  const scrollTop = nativeTop * factor;
  const win = rowWindow(totalLines, scrollTop, viewportHeight);
  const docHeight = documentHeight(totalLines, win, measured);
  const maxScroll = maxScrollTop(docHeight, viewportHeight);
  const contentHeight = factor === 1 ? docHeight : scaled.height;
  const geometryRef = useRef({ factor, maxScroll, viewportHeight });
  geometryRef.current = { factor, maxScroll, viewportHeight };

  /** Moves the view to document position `value` (clamped); the scroll event updates the window. */
  const scrollViewTo = useCallback((value: number) => {
    const view = viewRef.current;
    const g = geometryRef.current;
    if (!view) return;
    const target = clamp(value, 0, g.maxScroll);
    atEndRef.current = isAtEnd(target, g.maxScroll, g.factor);
    view.scrollTop = target / g.factor;
    setNativeTop(view.scrollTop);
  }, []);

  // The window's real height: after every change of its rows or width, and when it resizes.
  useLayoutEffect(() => {
    const el = blockRef.current;
    if (!el) return;
    const h = el.getBoundingClientRect().height;
    // Rows are never empty boxes; zero means nothing was laid out (not shown yet).
    setMeasured(h > 0 ? h : null);
  });
  // Measured taller, the document grew under a view that stood at its end: follow the end.
  useLayoutEffect(() => {
    if (atEndRef.current && scrollTop < maxScroll) scrollViewTo(maxScroll);
  });
  useEffect(() => {
    const el = blockRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const h = el.getBoundingClientRect().height;
      setMeasured(h > 0 ? h : null);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    // Space scrolls only from the view itself; on a gutter it toggles that line.
    if (e.key === " " && e.target !== e.currentTarget) return;
    const next = keyScroll(e.key, scrollTop, maxScroll, viewportHeight);
    if (next === null) return;
    e.preventDefault();
    scrollViewTo(next);
  };

  // Middle-button autoscroll.
  const autoscrollRef = useRef(autoscroll);
  autoscrollRef.current = autoscroll;
  const autoscrollActive = autoscroll !== null;
  useEffect(() => {
    if (!autoscrollActive) return;
    const view = viewRef.current;
    let frame = 0;
    const tick = () => {
      const a = autoscrollRef.current;
      if (a) {
        const step = autoscrollStep(a.currentY - a.y);
        const view = viewRef.current;
        if (step !== 0 && view) scrollViewTo(view.scrollTop * geometryRef.current.factor + step);
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    const move = (e: MouseEvent) => {
      const top = view?.getBoundingClientRect().top ?? 0;
      setAutoscroll((a) => (a ? { ...a, currentY: e.clientY - top } : a));
    };
    const stop = () => setAutoscroll(null);
    const up = (e: MouseEvent) => {
      if (e.button === 1) stop();
    };
    const down = (e: MouseEvent) => {
      if (e.button !== 1) {
        e.preventDefault();
        stop();
      }
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") stop();
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
    document.addEventListener("mousedown", down, true);
    document.addEventListener("keydown", key);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
      document.removeEventListener("mousedown", down, true);
      document.removeEventListener("keydown", key);
    };
  }, [autoscrollActive, scrollViewTo]);

  const onMouseDownCapture = (e: React.MouseEvent) => {
    if (e.button !== 1 || autoscrollActive) return;
    e.preventDefault();
    e.stopPropagation();
    const rect = viewRef.current!.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const y = e.clientY - rect.top;
    setAutoscroll({ x, y, currentY: y });
  };

  const staging = useLineStaging(doc, interactive ? filePath : null, stagingBasis);
  const { selection, pressText, moveOverText } = useDiffTextSelection(doc);
  const stagingRef = useRef(staging);
  stagingRef.current = staging;
  const handlers = useMemo<DiffLineHandlers>(
    () => ({
      pressGutter: (row) => stagingRef.current.startDrag(row),
      toggleLine: (row) => stagingRef.current.toggleLine(row),
      pressBlock: (block) => stagingRef.current.toggleBlock(block),
      enterRow: (row, stageable) => stagingRef.current.enterRow(row, stageable),
      leaveRow: () => stagingRef.current.leaveRow(),
      enterBlock: (block) => stagingRef.current.setHoveredBlock(block),
      pressText,
      moveOverText,
    }),
    [pressText, moveOverText],
  );

  const rows = [];
  const hoveredBlockIndex = staging.drag ? null : staging.hoveredBlock;
  for (let i = win.start; i < win.end; i++) {
    const meta = doc.getLineMeta(i);
    const content = doc.getLineContent(i);
    const type = meta?.l_type ?? "Context";
    const stageable = interactive && isStageable(type);
    const blockIndex = stageable && meta ? doc.getChangeBlockIndex(meta.c_idx) : -1;
    const lineState = stageable ? shownLineState(staging.lineState(i), i, staging.drag) : "Unstaged";
    const hoveredHere = !staging.drag && (staging.hoveredRow === i || (blockIndex >= 0 && hoveredBlockIndex === blockIndex));
    rows.push(
      <DiffLine
        key={i}
        index={i}
        content={content}
        type={type === "HunkHeader" || type === "Addition" || type === "Deletion" ? type : "Context"}
        oldLn={meta?.old_ln ?? 0}
        newLn={meta?.new_ln ?? 0}
        changeBlockIndex={blockIndex}
        highlight={doc.getHighlightRange(i)}
        selection={type === "HunkHeader" ? null : lineSelectionRange(selection, i, content.length)}
        language={language}
        interactive={interactive}
        lineState={lineState}
        blockState={blockIndex >= 0 ? staging.blockState(blockIndex) : null}
        emphasis={stageable && hoveredHere ? (lineState === "Staged" ? "staged" : type === "Addition" ? "add" : "del") : null}
        blockEmphasis={blockIndex >= 0 && hoveredBlockIndex === blockIndex}
        blockTabStop={blockIndex >= 0 && doc.changeBlocks[blockIndex]?.start_canonical_index === meta?.c_idx}
        handlers={handlers}
      />,
    );
  }

  // The window block sits where the rows above it would end, in the scrolled content.
  const shift = windowShift(scrollTop, maxScroll, win.start);
  return (
    <div className="relative h-full w-full">
      <div
        ref={viewRef}
        className="diff-font h-full w-full overflow-y-auto overflow-x-hidden outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-focus"
        onMouseDownCapture={onMouseDownCapture}
        onScroll={(e) => {
          const top = e.currentTarget.scrollTop;
          atEndRef.current = isAtEnd(top * factor, maxScroll, factor);
          setNativeTop(top);
        }}
        onKeyDown={onKeyDown}
        tabIndex={0}
        role="document"
        aria-label="Diff"
        data-total-lines={totalLines}
        data-window-start={win.start}
        data-window-end={win.end}
        data-scroll-height={Math.round(contentHeight)}
      >
        <div className="relative w-full" style={{ height: contentHeight }}>
          <div
            ref={blockRef}
            className="absolute left-0 right-0 top-0"
            style={{ transform: `translateY(${nativeTop - shift}px)`, width: width > 0 ? width : undefined }}
          >
            {rows}
          </div>
        </div>
      </div>
      {autoscroll && <AutoscrollIndicator x={autoscroll.x} y={autoscroll.y} distance={autoscroll.currentY - autoscroll.y} />}
    </div>
  );
}
