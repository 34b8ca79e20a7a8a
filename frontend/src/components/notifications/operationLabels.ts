// The one table of words for every kind of back-end operation.
import type { OperationType, OperationTypeName } from "@/types/contracts";

export interface OperationLabel {
  noun: string;
  inProgress: string;
}

export const OPERATION_LABELS: Record<OperationTypeName, OperationLabel> = {
  SwitchBranch: { noun: "Branch switch", inProgress: "Switching branch" },
  ReorderCommits: { noun: "Reorder commits", inProgress: "Reordering commits" },
  SquashCommits: { noun: "Squash commits", inProgress: "Squashing commits" },
  CherryPick: { noun: "Cherry-pick", inProgress: "Cherry-picking" },
  StageAndCommit: { noun: "Commit", inProgress: "Staging and committing" },
  SplitOrRewordCommit: { noun: "Split/reword commit", inProgress: "Splitting commit" },
  UndoCommit: { noun: "Undo commit", inProgress: "Undoing commit" },
  FetchFromRemote: { noun: "Fetch", inProgress: "Fetching from remote" },
  PushToRemote: { noun: "Push", inProgress: "Pushing to remote" },
  CancellingForRepositorySwitch: { noun: "Repository switch", inProgress: "Cancelling for repository switch" },
  FastForwardBranch: { noun: "Fast-forward branch", inProgress: "Fast-forwarding branch" },
  ResetBranchToRef: { noun: "Reset branch", inProgress: "Resetting branch" },
  MergeBranch: { noun: "Merge", inProgress: "Merging branch" },
  RebaseBranch: { noun: "Rebase", inProgress: "Rebasing branch" },
  ContinueExternalOperation: { noun: "Continue operation", inProgress: "Continuing external operation" },
  AbortExternalOperation: { noun: "Abort operation", inProgress: "Aborting external operation" },
  DiscardWorkingDirectoryChanges: { noun: "Discard changes", inProgress: "Discarding changes" },
  DeleteBranch: { noun: "Delete branch", inProgress: "Deleting branch" },
  CreateBranch: { noun: "Create branch", inProgress: "Creating branch" },
};

export type LabelKind = keyof OperationLabel | (string & {});

export function getOperationLabel(operationType: OperationType | { type: string } | null | undefined, kind: LabelKind): string {
  const type = operationType?.type;
  const labels = type !== undefined && Object.hasOwn(OPERATION_LABELS, type) ? OPERATION_LABELS[type as OperationTypeName] : undefined;
  if (labels && (kind === "noun" || kind === "inProgress")) return labels[kind as keyof OperationLabel];
  if (!labels) console.warn(`No label set found for operation type: ${type}`);
  if (kind === "noun") return "Operation";
  if (kind === "inProgress") return "Processing...";
  return "Operation in progress...";
}
