// Sizes and limits of the commit panes.

/** Commits asked per history page, and shown per step when a complete history is paged from memory. */
export const HISTORY_PAGE_SIZE = 50;
/** The next page is asked once the last visible row is this close to the end of the shown list. */
export const NEXT_PAGE_THRESHOLD = 10;
/** Height of every commit row, in pixels. */
export const COMMIT_ROW_HEIGHT = 54;
/** Rows drawn beyond the visible ones. */
export const OVERSCAN_COUNT = 5;
/** A press turns into a drag only when both are exceeded (strictly). */
export const DRAG_START_DELAY_MS = 100;
export const DRAG_START_DISTANCE_PX = 1;
