// The history shown in one commit pane: which commit ids, paged from the back end and kept in
// the history cache by repository and head commit. Rows are read ahead of the shown ones in the background, so
// the next page is shown from memory the moment the list asks for it.
import { getCommitHistoryPage } from "@/bridge";
import { failureMessage } from "@/components/notifications/reportFailure";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import type { CommitHistoryPage } from "@/types/contracts";
import { HISTORY_PAGE_SIZE } from "./constants";

/** Performance marks, for profiles and the scrolling benchmark: when the list last asked for its
 * next rows, and when it was last given more rows ahead. Only the latest of each is kept. */
export const NEXT_PAGE_MARK = "history-next-page";
export const SHOW_AHEAD_MARK = "history-show-ahead";

function markNow(name: string): void {
  performance.clearMarks?.(name);
  performance.mark?.(name);
}
/** Rows kept loaded below the shown ones once reading ahead has begun. */
export const READ_AHEAD_ROWS = 250;
/** Rows read ahead that steps shown ahead leave for the next page the list asks. */
export const SHOWN_AHEAD_RESERVE = 2 * HISTORY_PAGE_SIZE;
/** Rows kept loaded below the shown ones while the user stays at the end of the list. */
export const READ_AHEAD_AT_END_ROWS = 1000;
/** The most commits one read-ahead request asks: a larger answer holds up the page's frames. */
export const READ_AHEAD_REQUEST = 500;
/** The most commits one request asks while the list reads to the end of the history (End): the
 * user waits for the last commit, so fewer round trips matter more than a smooth frame. */
export const READ_TO_END_REQUEST = 2000;

export interface HistoryViewState {
  /** The repository whose history is shown. */
  repository: string | null;
  /** The head whose history is shown (or being loaded), null without one. */
  oid: string | null;
  commitIds: string[];
  /** The token after the last commit loaded (shown or read ahead); null once all are loaded. */
  nextPageToken: string | null;
  /** True while another head's list is still on screen. */
  isStale: boolean;
  /** True while the first page, or rows the list asked to show, are on their way. */
  isLoading: boolean;
  hasNextPage: boolean;
  /** Why the last request for this head failed; cleared by a retry or the next answer. */
  error: { page: "first" | "next"; message: string } | null;
  /** True while every commit of the history is being loaded and shown (`fetchAll`). */
  loadingToEnd: boolean;
}

const EMPTY: HistoryViewState = {
  repository: null,
  oid: null,
  commitIds: [],
  nextPageToken: null,
  isStale: false,
  isLoading: false,
  hasNextPage: false,
  error: null,
  loadingToEnd: false,
};

/**
 * One pane's history. Every change of repository or head starts a new generation; an answer is
 * taken only by the generation (and, for a later page, the page token) that asked for it, so a
 * late answer for a head that is no longer shown, even one shown again since, is dropped. The same
 * head in another repository is another history: the other repository may lack commits this one
 * has.
 */
export class HistoryLoader {
  private state: HistoryViewState = EMPTY;
  private generation = 0;
  private repository: string | null | undefined = undefined;
  private head: string | null | undefined = undefined;
  private readonly listeners = new Set<() => void>();
  /** Every id of this head loaded so far; the shown ids are its first rows. */
  private loaded: string[] = [];
  /** Rows the list asked to show that are not loaded yet. */
  private owed = 0;
  /** Rows to keep loaded below the shown ones; 0 until the list first nears its end. */
  private aheadTarget = 0;
  /** Rows to show ahead at each step while the user stays at the end; 0 otherwise. */
  private aheadStep = 0;
  /** A request for rows after the loaded ones is out. */
  private reading = false;
  /** A read-ahead that failed while nobody waited: told when the list reaches the end. */
  private quietFailure: string | null = null;
  /** Every row is owed: the list reads on to the end of the history (`fetchAll`). */
  private toEnd = false;

  getState = (): HistoryViewState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(partial: Partial<HistoryViewState>): void {
    this.state = { ...this.state, ...partial };
    for (const listener of [...this.listeners]) listener();
  }

  /** Shows the first `count` loaded rows; `token` is the one after the last loaded row. */
  private shown(count: number, token = this.state.nextPageToken): Partial<HistoryViewState> {
    const commitIds = count === this.loaded.length ? this.loaded : this.loaded.slice(0, count);
    return { commitIds, nextPageToken: token, hasNextPage: count < this.loaded.length || token !== null };
  }

  /** Shows more loaded rows, up to `count` in all; whether any were added. */
  private showUpTo(count: number, mark: string): boolean {
    if (count <= this.state.commitIds.length) return false;
    markNow(mark);
    this.update(this.shown(count));
    return true;
  }

  private restart(repository: string | null, head: string | null, loaded: string[]): number {
    this.repository = repository;
    this.head = head;
    this.loaded = loaded;
    this.owed = 0;
    this.aheadTarget = 0;
    this.aheadStep = 0;
    this.reading = false;
    this.quietFailure = null;
    this.toEnd = false;
    return ++this.generation;
  }

  /**
   * Shows the history of `head` in the repository at `repository`; the same pair twice does nothing
   * unless its history failed.
   */
  setHead = (repository: string | null, head: string | null): void => {
    if (head === this.head && repository === this.repository) {
      if (this.state.error) this.retry();
      return;
    }
    if (head === null) {
      this.restart(repository, head, []);
      this.update({ ...EMPTY, repository });
      return;
    }
    const cached = useDataCacheStore.getState().getHistory(repository, head);
    if (cached) {
      this.restart(repository, head, cached.commitIds);
      const token = cached.isComplete ? null : cached.nextPageToken;
      // A complete history is shown a page at a time from memory; a partial one as far as it goes.
      const count = cached.isComplete ? Math.min(HISTORY_PAGE_SIZE, cached.commitIds.length) : cached.commitIds.length;
      this.update({ repository, oid: head, ...this.shown(count, token), isStale: false, isLoading: false, error: null, loadingToEnd: false });
      return;
    }
    // Another repository's rows are never shown as this one's, not even dimmed while loading.
    const showing = this.state.commitIds.length > 0 && repository === this.state.repository;
    const generation = this.restart(repository, head, []);
    this.update({
      repository,
      oid: head,
      commitIds: showing ? this.state.commitIds : [],
      nextPageToken: null,
      isStale: showing,
      isLoading: true,
      hasNextPage: false,
      error: null,
      loadingToEnd: false,
    });
    void this.loadPage(head, null, () => generation === this.generation);
  };

  /**
   * Asks again what failed: page one (the pane shows nothing of another head meanwhile) or the
   * page after the last one loaded.
   */
  retry = (): void => {
    const { repository, oid: head, error } = this.state;
    if (head === null || error === null || this.state.isLoading) return;
    if (error.page === "next") {
      this.update({ error: null });
      this.fetchNextPage();
      return;
    }
    const generation = this.restart(repository, head, []);
    this.update({ commitIds: [], nextPageToken: null, isStale: false, isLoading: true, hasNextPage: false, error: null, loadingToEnd: false });
    void this.loadPage(head, null, () => generation === this.generation);
  };

  /**
   * Asks one page: the first (token null) or the one after `token`. The answer is taken only
   * while `isCurrent` holds: the page shown then is still the one that asked.
   */
  private async loadPage(head: string, token: string | null, isCurrent: () => boolean, size = HISTORY_PAGE_SIZE): Promise<void> {
    const which = token === null ? "initial" : "additional";
    let failure: unknown;
    try {
      const result = await getCommitHistoryPage(head, size, token);
      if (!isCurrent()) return;
      this.reading = false;
      if (result.success) {
        this.take(head, token, result.data);
        return;
      }
      console.error(`Failed to fetch ${which} commit history page:`, result.error);
      failure = result.error;
    } catch (e) {
      if (!isCurrent()) return;
      this.reading = false;
      console.error(`Error fetching ${which} commit history page:`, e);
      failure = e;
    }
    // A failed first page shows the failure, not another head's list; a failed later page keeps
    // its token, so the same page can be asked again. Read ahead while nobody waits, the failure
    // is told when the list reaches the end of what is loaded.
    const message = failureMessage(failure);
    if (token === null) {
      this.toEnd = false;
      this.update({ commitIds: [], isStale: false, isLoading: false, hasNextPage: false, error: { page: "first", message }, loadingToEnd: false });
    } else if (this.owed > 0) {
      this.owed = 0;
      this.toEnd = false;
      this.update({ isLoading: false, error: { page: "next", message }, loadingToEnd: false });
    } else {
      this.quietFailure = message;
    }
  }

  private take(head: string, token: string | null, page: CommitHistoryPage): void {
    const cache = useDataCacheStore.getState();
    cache.ingestCommitData(page.hydrated_commits, page.avatar_map);
    const next = page.next_page_token ?? null;
    this.loaded = token === null ? page.commit_ids : this.loaded.concat(page.commit_ids);
    cache.setHistory(this.state.repository, head, { commitIds: this.loaded, nextPageToken: next, isComplete: next === null });
    const before = token === null ? 0 : this.state.commitIds.length;
    // The first page is shown whole; a later one shows what the list is owed.
    const count = token === null ? this.loaded.length : Math.min(this.loaded.length, before + this.owed);
    if (token !== null && !this.toEnd) this.owed -= count - before;
    if (next === null) {
      this.owed = 0;
      this.toEnd = false;
    }
    const waiting = this.owed > 0;
    if (count !== before || token === null) {
      this.update({ oid: head, ...this.shown(count, next), isStale: false, isLoading: waiting, error: null, loadingToEnd: this.toEnd });
    } else {
      // Read ahead: nothing new on screen, and no render for it unless a flag changed.
      const hasNextPage = count < this.loaded.length || next !== null;
      const told = this.state.isLoading !== waiting || this.state.hasNextPage !== hasNextPage;
      this.state = { ...this.state, nextPageToken: next, hasNextPage, isLoading: waiting };
      if (told) this.update({});
      if (this.aheadStep > 0) return this.showAhead(this.aheadStep);
    }
    this.readAhead();
  }

  /** Asks the rows after the loaded ones while fewer than wanted wait below the shown ones. */
  private readAhead(): void {
    const { oid: head, nextPageToken: token, error } = this.state;
    if (this.reading || head === null || token === null || error !== null || this.quietFailure !== null) return;
    // Topped up once half the rows ahead are used: fewer, fuller requests.
    const ahead = this.loaded.length - this.state.commitIds.length - this.owed;
    if (ahead >= this.aheadTarget / 2 && (this.owed === 0 || ahead > 0)) return;
    const wanted = this.aheadTarget - ahead;
    this.reading = true;
    const generation = this.generation;
    const size = this.toEnd ? READ_TO_END_REQUEST : Math.min(READ_AHEAD_REQUEST, Math.max(HISTORY_PAGE_SIZE, wanted));
    void this.loadPage(head, token, () => generation === this.generation && this.state.nextPageToken === token, size);
  }

  /** Shows a read-ahead's failure that nobody waited for as the next page's; whether there was one. */
  private tellQuietFailure(): boolean {
    if (this.quietFailure === null) return false;
    const message = this.quietFailure;
    this.quietFailure = null;
    this.update({ error: { page: "next", message } });
    return true;
  }

  /** Starts reading ahead: the list nears the end of the shown rows. */
  loadAhead = (): void => {
    if (this.aheadTarget === 0) this.aheadTarget = READ_AHEAD_ROWS;
    this.readAhead();
  };

  /**
   * Shows the next `size` commits: at once from the rows read ahead, the rest when they arrive.
   * The list asks this when its view reaches the end of the shown rows.
   */
  fetchNextPage = (size: number = HISTORY_PAGE_SIZE): void => {
    const { oid: head, hasNextPage, isLoading, error } = this.state;
    // After a failure the list waits for Retry rather than asking again at every scroll.
    if (head === null || !hasNextPage || isLoading || error !== null) return;
    this.aheadTarget = Math.max(this.aheadTarget, READ_AHEAD_ROWS);
    const before = this.state.commitIds.length;
    const count = Math.min(this.loaded.length, before + size);
    if (!this.showUpTo(count, NEXT_PAGE_MARK)) markNow(NEXT_PAGE_MARK);
    const missing = size - (count - before);
    if (missing > 0 && this.state.nextPageToken !== null) {
      if (this.tellQuietFailure()) return;
      this.owed = missing;
      this.update({ isLoading: true });
    }
    this.readAhead();
  };

  /**
   * Shows every commit of the history: what is loaded at once, the rest as it arrives, in large
   * requests; `loadingToEnd` holds meanwhile (End in the list goes to the last commit, as in any
   * list). A failure ends it as a failed next page does.
   */
  fetchAll = (): void => {
    const { oid: head, hasNextPage, error } = this.state;
    if (head === null || !hasNextPage || error !== null || this.toEnd) return;
    this.showUpTo(this.loaded.length, NEXT_PAGE_MARK);
    if (this.state.nextPageToken === null) return;
    if (this.tellQuietFailure()) return;
    this.toEnd = true;
    this.owed = Number.MAX_SAFE_INTEGER;
    this.update({ isLoading: true, loadingToEnd: true });
    // A request already out goes on; its answer asks the next one.
    if (!this.reading) this.readAhead();
  };

  /**
   * Ends a read to the end of the history (`fetchAll`): the rows shown stay, a request already out
   * is taken as a read-ahead, and the list asks for more as it scrolls, as before the End.
   */
  stopFetchAll = (): void => {
    if (!this.toEnd) return;
    this.toEnd = false;
    this.owed = 0;
    this.update({ isLoading: false, loadingToEnd: false });
  };

  /**
   * While `size` > 0, shows up to `size` more of the rows read ahead, now and as more arrive,
   * never waiting for them and keeping SHOWN_AHEAD_RESERVE for the next page the list asks; and
   * reads READ_AHEAD_AT_END_ROWS ahead. 0 stops it. The list asks this while the user stays at
   * its end, with what is missing for the rows it keeps below the view: one render for them all.
   */
  showAhead = (size: number): void => {
    this.aheadStep = size;
    if (size <= 0) {
      // The user left the end: back to the usual distance ahead.
      this.aheadTarget = Math.min(this.aheadTarget, READ_AHEAD_ROWS);
      return;
    }
    const { oid: head, isLoading, error } = this.state;
    if (head === null || isLoading || error !== null) return;
    this.aheadTarget = Math.max(this.aheadTarget, READ_AHEAD_ROWS, READ_AHEAD_AT_END_ROWS);
    const reserve = this.state.nextPageToken === null ? 0 : SHOWN_AHEAD_RESERVE;
    this.showUpTo(Math.min(this.state.commitIds.length + size, this.loaded.length - reserve), SHOW_AHEAD_MARK);
    this.readAhead();
  };
}
