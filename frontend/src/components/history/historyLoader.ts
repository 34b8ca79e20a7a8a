// The history shown in one commit pane: which commit ids, paged from the back end 50 at a time
// and kept in the history cache by head commit.
import { getCommitHistoryPage } from "@/bridge";
import { useDataCacheStore } from "@/stores/dataCacheStore";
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
}

const EMPTY: HistoryViewState = {
  oid: null,
  commitIds: [],
  nextPageToken: null,
  isStale: false,
  isLoading: false,
  hasNextPage: false,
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

  /** Shows the history of `head`; the same head twice does nothing. */
  setHead = (head: string | null): void => {
    if (head === this.head) return;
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
    });
    void this.loadPage(head, null, () => generation === this.generation);
  };

  /**
   * Asks one page: the first (token null) or the one after `token`. The answer is taken only
   * while `isCurrent` holds: the page shown then is still the one that asked.
   */
  private async loadPage(head: string, token: string | null, isCurrent: () => boolean): Promise<void> {
    const which = token === null ? "initial" : "additional";
    try {
      const result = await getCommitHistoryPage(head, HISTORY_PAGE_SIZE, token);
      if (!isCurrent()) return;
      if (!result.success) {
        console.error(`Failed to fetch ${which} commit history page:`, result.error);
        this.update({ isLoading: false, hasNextPage: false });
        return;
      }
      const page = result.data;
      const cache = useDataCacheStore.getState();
      cache.ingestCommitData(page.hydrated_commits, page.avatar_map);
      const next = page.next_page_token ?? null;
      const ids = token === null ? page.commit_ids : [...this.state.commitIds, ...page.commit_ids];
      this.update({ oid: head, commitIds: ids, nextPageToken: next, isStale: false, isLoading: false, hasNextPage: next !== null });
      cache.setHistory(head, { commitIds: ids, nextPageToken: next, isComplete: next === null });
    } catch (e) {
      if (!isCurrent()) return;
      console.error(`Error fetching ${which} commit history page:`, e);
      this.update({ isLoading: false, hasNextPage: false });
    }
  }

  /** Shows the next 50 commits: from a complete cached history, else from the back end. */
  fetchNextPage = (): void => {
    const { oid: head, hasNextPage, isLoading, commitIds, nextPageToken } = this.state;
    if (head === null || !hasNextPage || isLoading) return;
    const cached = useDataCacheStore.getState().getHistory(head);
    if (cached?.isComplete) {
      const shown = commitIds.length + HISTORY_PAGE_SIZE;
      this.update({ commitIds: cached.commitIds.slice(0, shown), hasNextPage: cached.commitIds.length > shown });
      return;
    }
    if (nextPageToken === null) {
      console.warn("No page token available for API pagination");
      return;
    }
    this.update({ isLoading: true });
    const generation = this.generation;
    void this.loadPage(head, nextPageToken, () => generation === this.generation && this.state.nextPageToken === nextPageToken);
  };
}
