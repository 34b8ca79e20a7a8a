// A virtual list of equal rows: only the visible rows and the overscan exist. Its scrolled
// element is never taller than the web view allows, so very long histories still scroll to
// their end (see scaledScroll).
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { OVERSCAN_COUNT } from "./constants";
import { rowTop, scrollGeometry, visibleRows } from "./scaledScroll";

export interface VirtualCommitListProps {
  height: number;
  width: number;
  itemCount: number;
  itemHeight: number;
  renderRow: (index: number, style: CSSProperties) => ReactNode;
  /** Called with the visible range whenever it changes. */
  onVisibleRangeChange?: (range: { first: number; last: number }) => void;
}

/** What the list's owner may ask of it: keyboard moves bring their row into view. */
export interface VirtualCommitListHandle {
  /** Scrolls the least that shows row `index` whole. */
  scrollToRow(index: number): void;
  /** Rows that a Page Up or Page Down moves: one less than fit in the view. */
  rowsPerPage(): number;
}

export const VirtualCommitList = forwardRef<VirtualCommitListHandle, VirtualCommitListProps>(function VirtualCommitList(
  { height, width, itemCount, itemHeight, renderRow, onVisibleRangeChange },
  ref,
) {
  const [scrollTop, setScrollTop] = useState(0);
  const scrollerRef = useRef<HTMLDivElement>(null);
  const [scrolling, setScrolling] = useState<"forward" | "backward" | null>(null);
  const idleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const geometry = scrollGeometry(itemCount, itemHeight, height);
  const { offset, first, last } = visibleRows(scrollTop, geometry, itemHeight, height, itemCount);

  useImperativeHandle(
    ref,
    () => ({
      scrollToRow(index: number) {
        const el = scrollerRef.current;
        if (!el || index < 0 || index >= itemCount) return;
        const g = scrollGeometry(itemCount, itemHeight, height);
        const shown = visibleRows(el.scrollTop, g, itemHeight, height, itemCount).offset;
        const top = index * itemHeight;
        let want: number;
        if (top < shown) want = top;
        else if (top + itemHeight > shown + height) want = top + itemHeight - height;
        else return;
        el.scrollTop = want / g.factor;
      },
      rowsPerPage: () => Math.max(1, Math.floor(height / itemHeight) - 1),
    }),
    [itemCount, itemHeight, height],
  );

  // Reported before the frame is painted: a page shown in answer lands in the same frame.
  const reported = useRef<string>("");
  useLayoutEffect(() => {
    if (last < first) return;
    const key = `${first}:${last}:${itemCount}`;
    if (key === reported.current) return;
    reported.current = key;
    onVisibleRangeChange?.({ first, last });
  }, [first, last, itemCount, onVisibleRangeChange]);

  useEffect(() => () => void (idleTimer.current && clearTimeout(idleTimer.current)), []);

  // At rest the overscan is drawn on both sides; while scrolling, ahead of the motion.
  const behind = scrolling === null ? OVERSCAN_COUNT : 1;
  const from = Math.max(0, first - (scrolling === "backward" ? OVERSCAN_COUNT : behind));
  const to = Math.min(itemCount - 1, last + (scrolling === "backward" ? 1 : OVERSCAN_COUNT));
  const rows: ReactNode[] = [];
  if (last >= first) {
    for (let i = from; i <= to; i++) {
      rows.push(
        renderRow(i, {
          position: "absolute",
          top: rowTop(i, itemHeight, offset, scrollTop),
          left: 0,
          width: "100%",
          height: itemHeight,
        }),
      );
    }
  }

  return (
    <div
      ref={scrollerRef}
      data-virtual-list
      style={{ height, width, overflowY: "auto", overflowX: "hidden", position: "relative", willChange: "transform" }}
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        // Drawn before this frame is painted: scroll events come as the frame is made, and a
        // render left for later would paint the moved view without its new rows first.
        flushSync(() => {
          setScrolling(top >= scrollTop ? "forward" : "backward");
          setScrollTop(top);
        });
        if (idleTimer.current) clearTimeout(idleTimer.current);
        idleTimer.current = setTimeout(() => setScrolling(null), 150);
      }}
    >
      <div style={{ height: geometry.height, width: "100%", position: "relative" }}>{rows}</div>
    </div>
  );
});
