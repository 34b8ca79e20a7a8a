// When the list asks for more rows. Near the end of the shown rows the history starts reading
// ahead in the background; at the end the next page is shown. While the user stays at the end
// (holding End, or dragging the scroll bar down), what was read ahead is shown until
// LOAD_AHEAD_ROWS wait below the view. Scrolling back up stops it.
import { HISTORY_PAGE_SIZE, NEXT_PAGE_THRESHOLD } from "./constants";

/** Rows kept shown below the last visible one while the user stays at the end. */
export const LOAD_AHEAD_ROWS = 2000;
/** Reading ahead begins once the last visible row is this close to the end of the shown rows. */
export const READ_AHEAD_THRESHOLD = 30;

export interface NextPageDecision {
  /** Commits to show now, waiting for them if need be, or 0 for none. */
  pageSize: number;
  /** Commits to show from those read ahead, now and as they arrive, without waiting; 0 for none. */
  showAhead: number;
  /** The last visible row when the user reached the end; null once the user has left it. */
  anchor: number | null;
  /** The rows after the shown ones should be read ahead. */
  readAhead: boolean;
}

export function nextPageDecision(last: number, count: number, anchor: number | null): NextPageDecision {
  const readAhead = last >= count - READ_AHEAD_THRESHOLD;
  if (last >= count - NEXT_PAGE_THRESHOLD) return { pageSize: HISTORY_PAGE_SIZE, showAhead: 0, anchor: Math.max(last, anchor ?? last), readAhead };
  if (anchor === null || last < anchor) return { pageSize: 0, showAhead: 0, anchor: null, readAhead };
  return { pageSize: 0, showAhead: Math.max(0, LOAD_AHEAD_ROWS - (count - 1 - last)), anchor, readAhead };
}
