// The history shown in one commit pane: which commit ids, paged from the back end 50 at a time
// and kept in the history cache by head commit.
import { getCommitHistoryPage } from "@/bridge";
import { failureMessage } from "@/components/notifications/reportFailure";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import type { CommitHistoryPage } from "@/types/contracts";
import { HISTORY_PAGE_SIZE } from "./constants";

export interface HistoryViewState {
  /** The head whose history is shown (or being loaded), null without one. */
  oid: string | null;
  commitIds: string[];
  nextPageToken: string | null;
  /** True while another head's list is still on screen. */
  isStale: boolean;
  isLoading: boolean;
  hasNextPage: boolean;
  /** Why the last request for this head failed; cleared by a retry or the next answer. */
  error: { page: "first" | "next"; message: string } | null;
}

const EMPTY: HistoryViewState = {
  oid: null,
  commitIds: [],
  nextPageToken: null,
  isStale: false,
  isLoading: false,
  hasNextPage: false,
  error: null,
};

/**
 * One pane's history. Every change of head starts a new generation; an answer is taken only by
 * the generation (and, for a later page, the page token) that asked for it, so a late answer for
 * a head that is no longer shown, even one shown again since, is dropped.
 */
export class HistoryLoader {
  private state: HistoryViewState = EMPTY;
  private generation = 0;
  private head: string | null | undefined = undefined;
  private readonly listeners = new Set<() => void>();

  getState = (): HistoryViewState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(partial: Partial<HistoryViewState>): void {
    this.state = { ...this.state, ...partial };
    for (const listener of [...this.listeners]) listener();
  }

  /** Shows the history of `head`; the same head twice does nothing unless its history failed. */
  setHead = (head: string | null): void => {
    if (head === this.head) {
      if (this.state.error) this.retry();
      return;
    }
    this.head = head;
    const generation = ++this.generation;
    if (head === null) {
      this.update(EMPTY);
      return;
    }
    const cached = useDataCacheStore.getState().getHistory(head);
    if (cached?.isComplete) {
      this.update({
        oid: head,
        commitIds: cached.commitIds.slice(0, HISTORY_PAGE_SIZE),
        nextPageToken: null,
        isStale: false,
        isLoading: false,
        hasNextPage: cached.commitIds.length > HISTORY_PAGE_SIZE,
        error: null,
      });
      return;
    }
    if (cached) {
      this.update({
        oid: head,
        commitIds: cached.commitIds,
        nextPageToken: cached.nextPageToken,
        isStale: false,
        isLoading: false,
        hasNextPage: cached.nextPageToken !== null,
        error: null,
      });
      return;
    }
    const showing = this.state.commitIds.length > 0;
    this.update({
      oid: head,
      commitIds: showing ? this.state.commitIds : [],
      nextPageToken: null,
      isStale: showing,
      isLoading: true,
      hasNextPage: false,
      error: null,
    });
    void this.loadPage(head, null, () => generation === this.generation);
  };

  /**
   * Asks again what failed: page one (the pane shows nothing of another head meanwhile) or the
   * page after the last one shown.
   */
  retry = (): void => {
    const { oid: head, error } = this.state;
    if (head === null || error === null || this.state.isLoading) return;
    if (error.page === "next") {
      this.update({ error: null });
      this.fetchNextPage();
      return;
    }
    const generation = ++this.generation;
    this.update({ commitIds: [], nextPageToken: null, isStale: false, isLoading: true, hasNextPage: false, error: null });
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
      if (result.success) {
        this.take(head, token, result.data);
        return;
      }
      console.error(`Failed to fetch ${which} commit history page:`, result.error);
      failure = result.error;
    } catch (e) {
      if (!isCurrent()) return;
      console.error(`Error fetching ${which} commit history page:`, e);
      failure = e;
    }
    // A failed first page shows the failure, not another head's list; a failed later page keeps
    // its token, so the same page can be asked again.
    const message = failureMessage(failure);
    if (token === null) {
      this.update({ commitIds: [], isStale: false, isLoading: false, hasNextPage: false, error: { page: "first", message } });
    } else {
      this.update({ isLoading: false, error: { page: "next", message } });
    }
  }

  private take(head: string, token: string | null, page: CommitHistoryPage): void {
    const cache = useDataCacheStore.getState();
    cache.ingestCommitData(page.hydrated_commits, page.avatar_map);
    const next = page.next_page_token ?? null;
    const ids = token === null ? page.commit_ids : this.state.commitIds.concat(page.commit_ids);
    this.update({ oid: head, commitIds: ids, nextPageToken: next, isStale: false, isLoading: false, hasNextPage: next !== null, error: null });
    cache.setHistory(head, { commitIds: ids, nextPageToken: next, isComplete: next === null });
  }

  /** Shows the next `size` commits (50 unless loading ahead): from a complete cached history, else from the back end. */
  fetchNextPage = (size: number = HISTORY_PAGE_SIZE): void => {
    const { oid: head, hasNextPage, isLoading, commitIds, nextPageToken, error } = this.state;
    // After a failure the list waits for Retry rather than asking again at every scroll.
    if (head === null || !hasNextPage || isLoading || error !== null) return;
    const cached = useDataCacheStore.getState().getHistory(head);
    if (cached?.isComplete) {
      const shown = commitIds.length + size;
      this.update({ commitIds: cached.commitIds.slice(0, shown), hasNextPage: cached.commitIds.length > shown });
      return;
    }
    if (nextPageToken === null) {
      console.warn("No page token available for API pagination");
      return;
    }
    this.update({ isLoading: true });
    const generation = this.generation;
    void this.loadPage(head, nextPageToken, () => generation === this.generation && this.state.nextPageToken === nextPageToken, size);
  };
}
