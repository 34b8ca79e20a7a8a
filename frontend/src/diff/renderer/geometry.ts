// Arithmetic of the text diff view: which rows are built, how high the document is, where the
// scrollbar thumb sits and how fast the middle-button autoscroll moves. All in pixels.

export const ROW_HEIGHT = 21;
export const OVERSCAN = 10;
export const AUTOSCROLL_DEAD_ZONE = 20;
export const AUTOSCROLL_RAMP = 2000;
export const AUTOSCROLL_TOP_SPEED = 3000;

export const clamp = (value: number, lo: number, hi: number) => Math.min(Math.max(value, lo), hi);

export interface RowWindow {
  /** First rendered line (inclusive). */
  start: number;
  /** Last rendered line (exclusive). */
  end: number;
}

/** The rows built for scroll position `scrollTop` in a view `viewportHeight` high over `totalLines` lines. */
export function rowWindow(totalLines: number, scrollTop: number, viewportHeight: number): RowWindow {
  const nominal = totalLines * ROW_HEIGHT;
  const top = clamp(scrollTop, 0, Math.max(0, nominal - viewportHeight));
  const first = Math.floor(top / ROW_HEIGHT);
  const visible = Math.ceil(viewportHeight / ROW_HEIGHT);
  return { start: Math.max(0, first - OVERSCAN), end: Math.min(totalLines, first + visible + OVERSCAN) };
}

/**
 * The document's height once the rendered window has been measured: nominal rows everywhere but
 * inside the window, whose measured height replaces its nominal one (until measured, nominal).
 */
export function documentHeight(totalLines: number, window: RowWindow, measuredWindowHeight: number | null): number {
  const count = window.end - window.start;
  const nominalWindow = count * ROW_HEIGHT;
  return totalLines * ROW_HEIGHT - nominalWindow + (measuredWindowHeight ?? nominalWindow);
}

export const maxScrollTop = (documentHeightPx: number, viewportHeight: number) =>
  Math.max(0, documentHeightPx - viewportHeight);

/** How far the window's block is moved up: the drawn scroll position less the rows above it. */
export function windowShift(scrollTop: number, maxScroll: number, windowStart: number): number {
  return clamp(scrollTop, 0, maxScroll) - windowStart * ROW_HEIGHT;
}

/**
 * Whether the view at document position `scrollTop` stands at the end. Such a view is kept there
 * when the rows near the end measure taller than estimated and the document grows under it.
 * `factor` is the scroll scaling: one native pixel of rounding may hide that many of the document.
 */
export const isAtEnd = (scrollTop: number, maxScroll: number, factor = 1) =>
  maxScroll > 0 && scrollTop >= maxScroll - Math.max(1, factor);

/** How a key moves the view: the new scroll position, or null for a key that does not scroll. */
export function keyScroll(key: string, scrollTop: number, maxScroll: number, viewportHeight: number): number | null {
  const page = Math.max(ROW_HEIGHT, viewportHeight - ROW_HEIGHT);
  const moves: Record<string, number> = {
    ArrowDown: scrollTop + ROW_HEIGHT,
    ArrowUp: scrollTop - ROW_HEIGHT,
    PageDown: scrollTop + page,
    " ": scrollTop + page,
    PageUp: scrollTop - page,
    Home: 0,
    End: maxScroll,
  };
  return key in moves ? clamp(moves[key], 0, maxScroll) : null;
}

/** Pixels to scroll in one animation frame with the pointer `distance` pixels from the origin. */
export function autoscrollStep(distance: number): number {
  const magnitude = Math.abs(distance);
  if (magnitude <= AUTOSCROLL_DEAD_ZONE) return 0;
  const t = Math.min(1, (magnitude - AUTOSCROLL_DEAD_ZONE) / (AUTOSCROLL_RAMP - AUTOSCROLL_DEAD_ZONE));
  return Math.sign(distance) * AUTOSCROLL_TOP_SPEED * t * t;
}

export type AutoscrollDirection = "up" | "down" | "none";

export function autoscrollDirection(distance: number): AutoscrollDirection {
  if (distance < -AUTOSCROLL_DEAD_ZONE) return "up";
  if (distance > AUTOSCROLL_DEAD_ZONE) return "down";
  return "none";
}
