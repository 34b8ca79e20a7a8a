// The branch each pane stands for, read from the stores at the moment of an action.
import { useAppStateStore } from "@/stores/appStateStore";
import { currentBranchRef } from "@/stores/appStateViews";
import { useUiStore, type Pane } from "@/stores/uiStore";

/** The attached branch's reference, "HEAD" when detached, else null. */
export function currentBranchRefNow(): string | null {
  return currentBranchRef(useAppStateStore.getState().applicationState?.view_model.workspace_head);
}

/** The branch reference a drop on `pane` changes: HEAD's branch, or the reference pane's branch. */
export function paneBranchRefNow(pane: Pane): string | null {
  if (pane === "workspace") return currentBranchRefNow();
  const id = useUiStore.getState().selectedReferenceBranchId;
  if (id === null) return null;
  const branches = useAppStateStore.getState().applicationState?.view_model.available_branches ?? [];
  return branches.some((b) => b.id === id) ? id : null;
}

export const isRemoteTrackingRef = (ref: string | null): boolean => ref !== null && ref.startsWith("refs/remotes/");

/** True when the working-directory list holds at least one file. */
export function hasUncommittedChangesNow(): boolean {
  return (useAppStateStore.getState().applicationState?.working_directory_status?.length ?? 0) > 0;
}
