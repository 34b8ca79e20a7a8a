// Keeps the staging state in step with each new working-directory list and HEAD.
import { useEffect } from "react";
import { useHeadOid, useLastCompletionReport, useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { outdatedPartialPaths, useStagingBasisStore } from "@/stores/stagingBasis";
import { useUiStore } from "@/stores/uiStore";
import type { ChangedFile } from "@/types/contracts";
import { isAwaiting } from "./pendingCompletion";

/**
 * Turns line choices made on other content back to unstaged, with a notice per file. While a
 * commit is on its way its own work moves HEAD and the files: the check waits for its report,
 * which settles the choices first (a success clears them).
 */
export function checkStagingBasis(files: ChangedFile[] | null, headOid: string | null): void {
  if (isAwaiting("StageAndCommit")) return;
  const ui = useUiStore.getState();
  const basis = useStagingBasisStore.getState();
  const outdated = outdatedPartialPaths(ui.partiallyStagedFiles, basis.basisByPath, files ?? [], headOid);
  if (outdated.length === 0) return;
  ui.setFilesStagingState(outdated, "Unstage");
  basis.forget(outdated);
  for (const path of outdated) {
    ui.addNotification(`The line selection in ${path} was reset because the file or HEAD changed`, "info");
  }
}

export function syncWorkspaceStaging(files: ChangedFile[] | null, headOid: string | null): void {
  useUiStore.getState().setNewWorkspaceFileList(files ?? []);
  checkStagingBasis(files, headOid);
}

/** Runs after `usePendingCompletions`, so a report that arrives with its state is settled first. */
export function useWorkspaceStagingSync(): void {
  const files = useWorkingDirectoryStatus();
  const headOid = useHeadOid();
  const report = useLastCompletionReport();
  useEffect(() => useUiStore.getState().setNewWorkspaceFileList(files ?? []), [files, headOid]);
  useEffect(() => checkStagingBasis(files, headOid), [files, headOid, report]);
}
