// Keeps the staging state in step with each new working-directory list and HEAD.
import { useEffect } from "react";
import { useHeadOid, useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { outdatedPartialPaths, useStagingBasisStore } from "@/stores/stagingBasis";
import { useUiStore } from "@/stores/uiStore";
import type { ChangedFile } from "@/types/contracts";

export function syncWorkspaceStaging(files: ChangedFile[] | null, headOid: string | null): void {
  const ui = useUiStore.getState();
  const list = files ?? [];
  ui.setNewWorkspaceFileList(list);
  const basis = useStagingBasisStore.getState();
  const after = useUiStore.getState();
  const outdated = outdatedPartialPaths(after.partiallyStagedFiles, basis.basisByPath, list, headOid);
  if (outdated.length === 0) return;
  after.setFilesStagingState(outdated, "Unstage");
  basis.forget(outdated);
  for (const path of outdated) {
    ui.addNotification(`The line selection in ${path} was reset because the file or HEAD changed`, "info");
  }
}

export function useWorkspaceStagingSync(): void {
  const files = useWorkingDirectoryStatus();
  const headOid = useHeadOid();
  useEffect(() => syncWorkspaceStaging(files, headOid), [files, headOid]);
}
