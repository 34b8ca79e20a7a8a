// Read hooks of the application state. Each yields a value whose identity changes only when
// what it shows changes: derived objects are computed with useMemo from stable fields.
import { useMemo } from "react";
import type { AuthenticatedAccount, RepositoryEntry } from "@/types/contracts";
import { useAppStateStore } from "./appStateStore";
import type { DecoratedBranch } from "./branchDecoration";
import * as views from "./appStateViews";

const EMPTY_ACCOUNTS: AuthenticatedAccount[] = [];
const EMPTY_BRANCHES: DecoratedBranch[] = [];
const EMPTY_ENTRIES: RepositoryEntry[] = [];
const WORKFLOW_VIEW = { view: "workflow" } as const;
const HUB_VIEW = { view: "hub" } as const;

// One branch map per branch array, shared by every caller.
const branchMaps = new WeakMap<DecoratedBranch[], Map<string, DecoratedBranch>>();
function branchMapOf(branches: DecoratedBranch[]) {
  let map = branchMaps.get(branches);
  if (!map) {
    map = views.buildBranchMap(branches);
    branchMaps.set(branches, map);
  }
  return map;
}

export const useGitRepoState = () => useAppStateStore((s) => s.applicationState?.view_model.git_repo_state ?? null);
export const useProcessorStatus = () => useAppStateStore((s) => s.applicationState?.processor_status ?? null);
export const useIsBusy = () => useAppStateStore((s) => views.isBusy(s.applicationState?.processor_status));
/** True only while the processor reports exactly "Idle"; false with no state at all. */
export const useIsProcessorIdle = () => useAppStateStore((s) => s.applicationState?.processor_status === "Idle");
export const useLastCompletionReport = () => useAppStateStore((s) => s.applicationState?.last_completion_report ?? null);
export const useAuthenticatedAccounts = () =>
  useAppStateStore((s) => s.applicationState?.authenticated_accounts ?? EMPTY_ACCOUNTS);
export const useWorkingDirectoryStatus = () =>
  useAppStateStore((s) => s.applicationState?.working_directory_status ?? null);
export const useBranches = () => useAppStateStore((s) => s.applicationState?.view_model.available_branches ?? EMPTY_BRANCHES);
export const useWorkspaceHead = () => useAppStateStore((s) => s.applicationState?.view_model.workspace_head ?? null);
export const useRepositoryPath = () => useAppStateStore((s) => s.applicationState?.view_model.repository_path ?? null);
export const useHasRemotes = () => useAppStateStore((s) => s.applicationState?.view_model.has_remotes ?? false);
export const useRepositoryEntries = () => useAppStateStore((s) => s.applicationState?.repository_entries ?? EMPTY_ENTRIES);

export function useLockInfo() {
  const status = useProcessorStatus();
  return useMemo(() => views.lockInfo(status), [status]);
}

export function useInMemoryConflict() {
  const status = useProcessorStatus();
  return useMemo(() => views.inMemoryConflict(status), [status]);
}

export function useDiskConflict() {
  const status = useProcessorStatus();
  return useMemo(() => views.diskConflict(status), [status]);
}

export function useConflictMetadata() {
  const status = useProcessorStatus();
  const repoState = useGitRepoState();
  const onDisk = useAppStateStore((s) => s.applicationState?.view_model.conflict_metadata_on_disk ?? null);
  return useMemo(() => views.conflictMetadata(status, repoState, onDisk), [status, repoState, onDisk]);
}

export function useBranchMap() {
  return branchMapOf(useBranches());
}

export function useCurrentBranch() {
  const head = useWorkspaceHead();
  const map = useBranchMap();
  return useMemo(() => views.currentBranch(head, map), [head, map]);
}

export function useCurrentBranchRef() {
  return views.currentBranchRef(useWorkspaceHead());
}

export function useCurrentBranchName() {
  const head = useWorkspaceHead();
  const branch = useCurrentBranch();
  return views.currentBranchName(head, branch);
}

export function useHeadOid() {
  return views.headOid(useWorkspaceHead());
}

export function useSyncStatus() {
  const branch = useCurrentBranch();
  return useMemo(() => views.syncStatus(branch), [branch]);
}

export function useMainView() {
  const type = useAppStateStore((s) => s.applicationState?.app_repo_status?.type);
  return type === "Ready" || type === "Switching" ? WORKFLOW_VIEW : HUB_VIEW;
}
