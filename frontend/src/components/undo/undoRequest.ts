// Every way to undo a commit (the title bar's button, Ctrl+Shift+Z, the palette, a row's menu)
// goes through here: a commit that is already on the branch's upstream is named in a
// confirmation before anything is sent, since undoing it here leaves it on the remote and the
// branch behind it.
import { undoCommit } from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";
import { useAppStateStore } from "@/stores/appStateStore";
import * as views from "@/stores/appStateViews";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore } from "@/stores/uiStore";

export type { PublishedUndo } from "@/stores/uiStore";

/**
 * The upstream that already holds `commitId`, or null. The commit is the current branch's tip;
 * it is on the upstream when the branch is ahead of it by nothing (the upstream contains every
 * commit of the branch).
 */
export function publishedUpstreamOf(commitId: string): string | null {
  const state = useAppStateStore.getState().applicationState;
  if (!state) return null;
  const branches = state.view_model.available_branches;
  const map = views.buildBranchMap(branches);
  const branch = views.currentBranch(state.view_model.workspace_head, map);
  if (!branch?.upstreamId || branch.headOid !== commitId || branch.ahead !== 0) return null;
  return map.get(branch.upstreamId)?.displayName ?? branch.upstreamId.replace(/^refs\/remotes\//, "");
}

async function send(commitId: string, failurePrefix: string, startNote: string | null): Promise<void> {
  if (startNote) useUiStore.getState().addNotification(startNote, "info");
  await callCommand(failurePrefix, () => undoCommit(commitId));
}

/** Undoes `commitId`, or first asks (publishedUndo in the page's store) when it is published. */
export async function requestUndoCommit(
  commitId: string,
  { failurePrefix, startNote = null }: { failurePrefix: string; startNote?: string | null },
): Promise<void> {
  const upstream = publishedUpstreamOf(commitId);
  if (upstream === null) return send(commitId, failurePrefix, startNote);
  const title = useDataCacheStore.getState().commits.peek(commitId)?.title ?? null;
  useUiStore.getState().setPublishedUndo({ commitId, title, upstream, failurePrefix, startNote });
}

/** The user's answer to the confirmation: the undo goes, or nothing does. */
export async function answerPublishedUndo(confirmed: boolean): Promise<void> {
  const asked = useUiStore.getState().publishedUndo;
  useUiStore.getState().setPublishedUndo(null);
  if (confirmed && asked) await send(asked.commitId, asked.failurePrefix, asked.startNote);
}
