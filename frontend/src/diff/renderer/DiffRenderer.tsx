// A text diff drawn by its own virtual window: only the visible rows and ten on each side are
// built; their real height is measured so wrapped rows fit; own scrollbar, wheel handling and
// middle-button autoscroll.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronUp, Dot } from "lucide-react";
import { cn } from "@/components/ui/cn";
import type { DiffTextDocument } from "@/diff/DiffTextDocument";
import type { StagingBasis } from "@/stores/stagingBasis";
import { DiffLine, type DiffLineHandlers } from "./DiffLine";
import { DiffScrollbar } from "./DiffScrollbar";
import {
  SCROLLBAR_WIDTH,
  autoscrollDirection,
  autoscrollStep,
  clamp,
  documentHeight,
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
  const [scrollTop, setScrollTop] = useState(0);
  const [measured, setMeasured] = useState<number | null>(null);
  const [autoscroll, setAutoscroll] = useState<{ x: number; y: number; currentY: number } | null>(null);

  const [seenDoc, setSeenDoc] = useState(doc);
  if (seenDoc !== doc) {
    setSeenDoc(doc);
    setScrollTop(0);
    setMeasured(null);
  }

  const interactive = isInteractive && !!filePath;
  const language = useMemo(() => languageForPath(filePath ?? ""), [filePath]);
  const totalLines = doc.totalLines;
  const win = rowWindow(totalLines, scrollTop, viewportHeight);
  const docHeight = documentHeight(totalLines, win, measured);
  const maxScroll = maxScrollTop(docHeight, viewportHeight);
  const maxRef = useRef(maxScroll);
  maxRef.current = maxScroll;

  useEffect(() => {
    if (scrollTop > maxScroll) setScrollTop(maxScroll);
  }, [scrollTop, maxScroll]);

  const setClampedScroll = useCallback((value: number) => setScrollTop(clamp(value, 0, maxRef.current)), []);

  // The window's real height: after every change of its rows or width, and when it resizes.
  useLayoutEffect(() => {
    const el = blockRef.current;
    if (!el) return;
    const h = el.getBoundingClientRect().height;
    // Rows are never empty boxes; zero means nothing was laid out (not shown yet).
    setMeasured(h > 0 ? h : null);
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

  useEffect(() => {
    const el = viewRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setScrollTop((s) => clamp(s + e.deltaY, 0, maxRef.current));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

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
        if (step !== 0) setScrollTop((s) => clamp(s + step, 0, maxRef.current));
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
  }, [autoscrollActive]);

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
        handlers={handlers}
      />,
    );
  }

  const shift = windowShift(scrollTop, maxScroll, win.start);
  return (
    <div
      ref={viewRef}
      className="diff-font relative h-full w-full overflow-hidden"
      onMouseDownCapture={onMouseDownCapture}
      role="document"
      aria-label="Diff"
      data-total-lines={totalLines}
      data-window-start={win.start}
      data-window-end={win.end}
    >
      <div
        ref={blockRef}
        className="absolute left-0 top-0"
        style={{ right: SCROLLBAR_WIDTH, transform: `translateY(${-shift}px)`, width: width > 0 ? width - SCROLLBAR_WIDTH : undefined }}
      >
        {rows}
      </div>
      <DiffScrollbar
        scrollTop={clamp(scrollTop, 0, maxScroll)}
        maxScrollTop={maxScroll}
        viewportHeight={viewportHeight}
        documentHeight={docHeight}
        onScrollTopChange={setClampedScroll}
      />
      {autoscroll && <AutoscrollIndicator x={autoscroll.x} y={autoscroll.y} distance={autoscroll.currentY - autoscroll.y} />}
    </div>
  );
}
