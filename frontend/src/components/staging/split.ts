// The request of a split or reword.
import { splitOrRewordCommit } from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";
import { useUiStore } from "@/stores/uiStore";
import type { SplitOrRewordCommitArgs } from "@/types/contracts";
import { commitMessageOf } from "./commit";
import { expectCompletion } from "./pendingCompletion";

/** Reword when no file or every listed file is chosen. */
export const isRewordMode = (chosen: number, listed: number) => chosen === 0 || chosen === listed;

export function buildSplitRequest(isReword: boolean): SplitOrRewordCommitArgs | string {
  const ui = useUiStore.getState();
  const intent = ui.splitCommitIntent;
  if (!intent) return `No commit selected for ${isReword ? "rewording" : "splitting"}`;
  const target_branch_ref = intent.pane === "reference" ? ui.selectedReferenceBranchId : null;
  const { top, bottom } = ui.splitCommitMessages;
  if (isReword) {
    if (bottom.title.trim() === "") return "Commit title cannot be empty";
    const m = commitMessageOf(bottom.title, bottom.description);
    return { commit_id: intent.commit.id, first_commit_message: m, second_commit_message: m, partial_file_operations: [], target_branch_ref };
  }
  if (top.title.trim() === "") return "New commit title cannot be empty";
  if (bottom.title.trim() === "") return "Original commit title cannot be empty";
  return {
    commit_id: intent.commit.id,
    first_commit_message: commitMessageOf(top.title, top.description),
    second_commit_message: commitMessageOf(bottom.title, bottom.description),
    partial_file_operations: [...ui.splitFilesForNewCommit].map((path) => ({ path, staged_lines: [] })),
    target_branch_ref,
  };
}

/**
 * Sends the split or reword; true when queued. The mode and both messages stay until the
 * operation reports success.
 */
export async function submitSplitOrReword(isReword: boolean): Promise<boolean> {
  const request = buildSplitRequest(isReword);
  if (typeof request === "string") {
    useUiStore.getState().addNotification(request, "error");
    return false;
  }
  const done = expectCompletion("SplitOrRewordCommit");
  const result = await callCommand(`Failed to ${isReword ? "reword" : "split"} commit:`, () => splitOrRewordCommit(request));
  if (!result.success) done.cancel();
  return result.success;
}
