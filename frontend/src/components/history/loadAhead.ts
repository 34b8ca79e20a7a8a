// Loading ahead: while the user stays at the end of the loaded rows (holding End, or dragging the
// scroll bar down), the next pages are asked as soon as the last one is drawn, in larger steps,
// until LOAD_AHEAD_ROWS rows wait below the view. Scrolling back up stops it.
import { HISTORY_PAGE_SIZE, NEXT_PAGE_THRESHOLD } from "./constants";

/** Rows kept loaded below the last visible one while the user stays at the end. */
export const LOAD_AHEAD_ROWS = 2000;
/** Commits asked per request while loading ahead. */
export const LOAD_AHEAD_PAGE_SIZE = 250;

export interface NextPageDecision {
  /** Commits to ask now, or 0 for none. */
  pageSize: number;
  /** The last visible row when the user reached the end; null once the user has left it. */
  anchor: number | null;
}

export function nextPageDecision(last: number, count: number, anchor: number | null): NextPageDecision {
  if (last >= count - NEXT_PAGE_THRESHOLD) return { pageSize: HISTORY_PAGE_SIZE, anchor: Math.max(last, anchor ?? last) };
  if (anchor === null || last < anchor) return { pageSize: 0, anchor: null };
  return { pageSize: count - 1 - last < LOAD_AHEAD_ROWS ? LOAD_AHEAD_PAGE_SIZE : 0, anchor };
}
