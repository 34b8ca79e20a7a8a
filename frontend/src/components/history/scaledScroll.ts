// Scroll geometry of a list of equal rows that may be taller than the web view allows an element
// to be (WebKitGTK clamps heights near 2^25 px). Past MAX_SCROLL_HEIGHT the scroll range is scaled:
// the scroll bar's whole run still maps onto the whole list, first row to last.

export const MAX_SCROLL_HEIGHT = 15_000_000;

export interface ScrollGeometry {
  /** Height of every row together. */
  natural: number;
  /** Height of the scrolled element: the natural height, at most MAX_SCROLL_HEIGHT. */
  height: number;
  /** List pixels per pixel of scroll position (1 while nothing is clamped). */
  factor: number;
}

export function scrollGeometry(count: number, rowHeight: number, viewport: number, max = MAX_SCROLL_HEIGHT): ScrollGeometry {
  const natural = count * rowHeight;
  const height = Math.min(natural, max);
  const factor = natural > height && height > viewport ? (natural - viewport) / (height - viewport) : 1;
  return { natural, height, factor };
}

export interface VisibleRows {
  /** The list pixel at the viewport's top edge. */
  offset: number;
  first: number;
  last: number;
}

/** The rows in view at scroll position `scrollTop`; last < first when there are none. */
export function visibleRows(scrollTop: number, g: ScrollGeometry, rowHeight: number, viewport: number, count: number): VisibleRows {
  const offset = Math.max(0, Math.min(scrollTop * g.factor, g.natural - viewport));
  if (count === 0 || viewport <= 0) return { offset, first: 0, last: -1 };
  const first = Math.min(count - 1, Math.floor(offset / rowHeight));
  const last = Math.min(count - 1, Math.floor((offset + viewport - 1) / rowHeight));
  return { offset, first, last };
}

/** Where row `index` is drawn inside the scrolled element, at scroll position `scrollTop`. */
export function rowTop(index: number, rowHeight: number, offset: number, scrollTop: number): number {
  return index * rowHeight - offset + scrollTop;
}
