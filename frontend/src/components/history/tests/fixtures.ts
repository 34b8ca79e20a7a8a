// Commits and history pages for the commit-pane tests.
import { cachedCommit } from "@/test-utils/statePayloads";
import type { CachedCommit, CommitHistoryPage } from "@/types/contracts";

/** A 40-hex id for commit number n. */
export const cid = (n: number) => n.toString(16).padStart(40, "0");

/** A cached commit titled by the last four digits of its id. */
export const commitRecord = (id: string, over: Partial<CachedCommit> = {}): CachedCommit =>
  cachedCommit(id, { title: `commit ${id.slice(-4)}`, ...over });

/** ids first..first+count-1 of a history numbered from its tip. */
export const idRange = (first: number, count: number) => Array.from({ length: count }, (_, i) => cid(first + i));

export function historyPage(ids: string[], nextPageToken: string | null): CommitHistoryPage {
  return { commit_ids: ids, hydrated_commits: ids.map((id) => commitRecord(id)), next_page_token: nextPageToken, avatar_map: {} };
}

/** A promise with its resolve function outside. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
