// Where the toast stack stands. Toasts cover whatever is below them for a second or two, so they
// stand over content, never over a control: inside the lower right of the diff pane's body (the
// diff's own text), never wider than that pane, so they reach neither the diff pane's header and
// its Terminal button above nor the staging pane's Commit button beside. Without a diff pane (no
// repository open) they stand above the status bar's right end, where the hub view has nothing.
import { useCallback, useEffect, useState, type CSSProperties } from "react";
import { create } from "zustand";

/** The gap between the stack and the edges of its area, and the most it is wide. */
export const TOAST_MARGIN = 16;
export const TOAST_MAX_WIDTH = 384;
/** The least a stack is wide in a narrow pane: its text wraps below that. */
export const TOAST_MIN_WIDTH = 160;

/** The element the stack stands in, once one has mounted. */
export const useToastAreaStore = create<{ element: HTMLElement | null }>()(() => ({ element: null }));

/** A callback ref for the element the toasts stand in (the diff pane's body). */
export function useToastAreaRef(): (element: HTMLElement | null) => void {
  const [mine] = useState(() => ({ element: null as HTMLElement | null }));
  return useCallback(
    (element: HTMLElement | null) => {
      if (element) {
        mine.element = element;
        useToastAreaStore.setState({ element });
      } else {
        // Only the element this ref set is taken back: another may have mounted since.
        if (useToastAreaStore.getState().element === mine.element) useToastAreaStore.setState({ element: null });
        mine.element = null;
      }
    },
    [mine],
  );
}

export interface AreaRect {
  right: number;
  bottom: number;
  width: number;
}

/** The stack's fixed position in a window of `viewport` for an area at `area` (null: none). */
export function toastStackStyle(area: AreaRect | null, viewport: { width: number; height: number }): CSSProperties {
  if (!area) {
    return { right: TOAST_MARGIN, bottom: `calc(var(--status-bar-height, 35px) + ${TOAST_MARGIN}px)`, width: `min(100% - ${2 * TOAST_MARGIN}px, ${TOAST_MAX_WIDTH}px)` };
  }
  return {
    right: Math.max(0, viewport.width - area.right) + TOAST_MARGIN,
    bottom: Math.max(0, viewport.height - area.bottom) + TOAST_MARGIN,
    width: Math.max(TOAST_MIN_WIDTH, Math.min(TOAST_MAX_WIDTH, area.width - 2 * TOAST_MARGIN)),
  };
}

/** The stack's style, following the area's size and place and the window's size. */
export function useToastStackStyle(): CSSProperties {
  const element = useToastAreaStore((s) => s.element);
  const measure = useCallback((): AreaRect | null => {
    if (!element || !element.isConnected) return null;
    const r = element.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { right: r.right, bottom: r.bottom, width: r.width } : null;
  }, [element]);
  const [area, setArea] = useState<AreaRect | null>(measure);
  useEffect(() => {
    const update = () =>
      setArea((prev) => {
        const next = measure();
        return prev && next && prev.right === next.right && prev.bottom === next.bottom && prev.width === next.width ? prev : next;
      });
    update();
    window.addEventListener("resize", update);
    const observer = element && typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    if (element) observer?.observe(element);
    return () => {
      window.removeEventListener("resize", update);
      observer?.disconnect();
    };
  }, [element, measure]);
  return toastStackStyle(area, { width: window.innerWidth, height: window.innerHeight });
}
