// Whether commits are still in a head's history, asked of the back end without loading that
// history: a history page that starts after a commit is empty, without a further page, exactly
// when the walk from the head never meets the commit (or meets it last, see below).
import { getCommitDetails, getCommitHistoryPage } from "@/bridge";
import type { CachedCommit } from "@/types/contracts";
import { repositoryKeyPart } from "./cacheKeys";
import { useDataCacheStore } from "./dataCacheStore";

/** Answers already given or on their way, by repository, head and commit: each is asked once. */
const answers = new Map<string, Promise<boolean>>();
const MAX_ANSWERS = 500;

/** A commit the cache no longer holds (a long history read since pushed it out), read again. */
async function readCommit(id: string): Promise<CachedCommit | undefined> {
  const result = await getCommitDetails([id]);
  if (!result.success) return undefined;
  useDataCacheStore.getState().ingestCommitData(result.data.commits, result.data.avatar_map);
  return result.data.commits.find((c) => c.id === id);
}

async function ask(headOid: string, id: string): Promise<boolean> {
  try {
    const page = await getCommitHistoryPage(headOid, 1, id);
    // A failure tells nothing: the commit counts as still there.
    if (!page.success) return false;
    if (page.data.commit_ids.length > 0 || page.data.next_page_token) return false;
    // An empty answer also comes when the commit is the last the walk meets. A commit with
    // parents is met before them (short of a clock set behind a parent's), so only a root commit
    // (or one whose parents cannot be read) stays in doubt, and it is kept.
    const commit = useDataCacheStore.getState().commits.peek(id) ?? (await readCommit(id));
    return commit !== undefined && commit.parent_oids.length > 0;
  } catch {
    return false;
  }
}

/** Which of `ids` the history of `headOid` (in the repository at `repositoryPath`) no longer holds. */
export async function findUnreachable(repositoryPath: string | null, headOid: string, ids: string[]): Promise<Set<string>> {
  const scope = repositoryKeyPart(repositoryPath);
  const verdicts = await Promise.all(
    ids.map((id) => {
      const key = `${scope}:${headOid}:${id}`;
      let answer = answers.get(key);
      if (!answer) {
        if (answers.size >= MAX_ANSWERS) answers.clear();
        answer = ask(headOid, id);
        answers.set(key, answer);
      }
      return answer;
    }),
  );
  return new Set(ids.filter((_, i) => verdicts[i]));
}

/** For tests: forgets every answer. */
export function resetReachability(): void {
  answers.clear();
}
