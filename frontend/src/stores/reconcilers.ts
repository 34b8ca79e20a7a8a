// Small hooks, mounted once by the root, that keep the page's own state consistent with what
// the back end broadcasts.
import { useEffect, useRef } from "react";
import { useShallow } from "zustand/react/shallow";
import { getOperationLabel } from "@/components/notifications/operationLabels";
import {
  useBranchMap,
  useBranches,
  useCurrentBranch,
  useCurrentBranchName,
  useDiskConflict,
  useHeadOid,
  useRepositoryPath,
  useWorkingDirectoryStatus,
} from "./appStateHooks";
import { shortBranchName } from "./branchDecoration";
import { historyKey } from "./cacheKeys";
import { findUnreachable } from "./reachability";
import { CACHE_CAPACITIES, useDataCacheStore } from "./dataCacheStore";
import { requestCommit } from "./dataHooks";
import { useUiStore, type Pane } from "./uiStore";
import { useReferenceHeadOid } from "./workflowHooks";

/** Drops the cached working-directory diffs of paths that left the working-directory list. */
export function useDiffEviction(): void {
  const files = useWorkingDirectoryStatus();
  const previous = useRef<Set<string>>(new Set());
  useEffect(() => {
    const paths = new Set((files ?? []).map((f) => f.path));
    const gone = [...previous.current].filter((p) => !paths.has(p));
    if (gone.length > 0) useDataCacheStore.getState().evictDiffsForPaths(gone);
    previous.current = paths;
  }, [files]);
}

/** "main", then "master", unless it is the current branch; else the first other name; else the first. */
export function pickDefaultReferenceBranch(names: string[], currentName: string): string | undefined {
  for (const preferred of ["main", "master"]) {
    if (currentName !== preferred && names.includes(preferred)) return preferred;
  }
  return names.find((n) => n !== currentName) ?? names[0];
}

/**
 * Keeps the reference pane's branch one that exists, choosing a default when there is none: the
 * current branch's upstream when it is listed (what the branch is compared with, as its ahead and
 * behind counts are), else by name (`pickDefaultReferenceBranch`).
 */
export function BranchReconciler(): void {
  const branches = useBranches();
  const branchMap = useBranchMap();
  const currentName = useCurrentBranchName();
  const upstreamId = useCurrentBranch()?.upstreamId ?? null;
  const selectedId = useUiStore((s) => s.selectedReferenceBranchId);
  useEffect(() => {
    if (branches.length === 0) return;
    const { setSelectedReferenceBranchId } = useUiStore.getState();
    if (selectedId !== null) {
      if (!branchMap.has(selectedId)) {
        const name = shortBranchName(selectedId, selectedId.startsWith("refs/heads/"));
        console.debug(`[BranchReconciler] Clearing orphaned selection: "${name}" (no longer available)`);
        setSelectedReferenceBranchId(null);
      }
      return;
    }
    const upstream = upstreamId !== null ? branchMap.get(upstreamId) : undefined;
    if (upstream) {
      console.debug(`[BranchReconciler] Setting smart default branch: "${upstream.displayName}" (the current branch's upstream)`);
      setSelectedReferenceBranchId(upstream.id);
      return;
    }
    const name = pickDefaultReferenceBranch(
      branches.map((b) => b.displayName),
      currentName,
    );
    const branch = branches.find((b) => b.displayName === name);
    if (!branch) return;
    console.debug(`[BranchReconciler] Setting smart default branch: "${name}"`);
    setSelectedReferenceBranchId(branch.id);
  }, [branches, branchMap, currentName, upstreamId, selectedId]);
}

const NONE: string[] = [];

const PANE_LABEL: Record<Pane, string> = { workspace: "Workspace", reference: "Reference" };

/** Drops `gone` from the pane's selection (as it is now); the working directory when none is left. */
function pruneSelection(pane: Pane, gone: ReadonlySet<string>): void {
  const ui = useUiStore.getState();
  const ids = ui.selection[pane];
  const kept = ids.filter((id) => !gone.has(id));
  if (kept.length === ids.length) return;
  console.log(`[Reconciler] ${PANE_LABEL[pane]}: Pruning ${ids.length - kept.length} stale commits.`);
  const other = pane === "workspace" ? "reference" : "workspace";
  if (pane === "workspace" && kept.length === 0 && ui.selection[other].length === 0) {
    ui.selectSpecial("uncommitted");
  } else {
    // The other pane keeps its selection, so a comparison of one commit per pane survives.
    ui.selectCommits(pane, kept, true);
  }
}

function usePaneReconciler(pane: Pane, repositoryPath: string | null, headOid: string | null): void {
  const ids = useUiStore((s) => s.selection[pane]);
  const history = useDataCacheStore((s) => s.commitHistories.peek(historyKey(repositoryPath, headOid)));
  // The head the pane shows now: an answer about another head is not acted on.
  const shown = useRef({ repositoryPath, headOid });
  shown.current = { repositoryPath, headOid };
  useEffect(() => {
    if (ids.length === 0 || !history || headOid === null) return;
    const listed = new Set(history.commitIds);
    const missing = ids.filter((id) => !listed.has(id));
    if (missing.length === 0) return;
    if (history.isComplete) {
      pruneSelection(pane, new Set(missing));
      return;
    }
    // Only part of a long history is loaded: an id missing from it may lie further down, or may
    // have been rewritten away (a split or reword of the selected commit). The back end says
    // which, without the page loading the rest of the history.
    const asked = { repositoryPath, headOid };
    void findUnreachable(repositoryPath, headOid, missing).then((gone) => {
      const now = shown.current;
      if (gone.size === 0 || now.repositoryPath !== asked.repositoryPath || now.headOid !== asked.headOid) return;
      pruneSelection(pane, gone);
    });
  }, [pane, ids, history, repositoryPath, headOid]);
}

/**
 * Keeps the pane's selected commits in the commit cache, which the panes need to show them. Each
 * change of the cache counts as a use of them, so reading a long history does not push them out;
 * one that is missing all the same (pushed out while its row was not drawn, as after a rewrite
 * far down a long history, or never read) is asked for.
 */
function useSelectedCommitsCached(pane: Pane): void {
  const ids = useUiStore((s) => s.selection[pane]);
  // A selection the cache cannot hold beside the history being read is not kept: its commits
  // would push each other out, and each be asked for again.
  const kept = ids.length <= CACHE_CAPACITIES.commits / 2 ? ids : NONE;
  const missing = useDataCacheStore(useShallow((s) => kept.filter((id) => s.commits.get(id) === undefined)));
  useEffect(() => {
    for (const id of missing) requestCommit(id);
  }, [missing]);
}

/** Drops selected commits that a rewrite removed from their pane's history, and keeps the rest loaded. */
export function Reconciler(): void {
  const repositoryPath = useRepositoryPath();
  usePaneReconciler("workspace", repositoryPath, useHeadOid());
  usePaneReconciler("reference", repositoryPath, useReferenceHeadOid());
  useSelectedCommitsCached("workspace");
  useSelectedCommitsCached("reference");
}

/** Fills the commit box when a conflict is checked out to disk, and cleans up when it ends. */
export function useInternalDiskConflictSync(): void {
  const conflict = useDiskConflict();
  const previous = useRef<typeof conflict>(null);
  useEffect(() => {
    const before = previous.current;
    previous.current = conflict;
    const ui = useUiStore.getState();
    if (before === null && conflict !== null) {
      console.log("[useInternalDiskConflictSync] Internal disk conflict started");
      const id = conflict.commit_being_applied_oid;
      const commit = useDataCacheStore.getState().commits.peek(id);
      if (commit) {
        ui.updateWorkspaceCommitMessage({ title: commit.title, description: commit.body ?? "" });
        console.log(`[useInternalDiskConflictSync] Pre-filled commit message from ${id.slice(0, 7)}`);
      } else {
        console.warn(`[useInternalDiskConflictSync] Commit ${id} not found in cache, using fallback message`);
        const context = conflict.metadata?.context;
        const noun = context ? getOperationLabel(context, "noun") : "operation";
        ui.updateWorkspaceCommitMessage({ title: `Resolve conflicts from ${noun}`, description: "" });
      }
      ui.clearSelection();
      console.log("[useInternalDiskConflictSync] Switched to workspace view");
    } else if (before !== null && conflict === null) {
      console.log("[useInternalDiskConflictSync] Internal disk conflict ended");
      ui.clearWorkspaceCommitMessage();
      ui.clearConflictResolutionStrategies();
      console.log("[useInternalDiskConflictSync] Cleaned up conflict state");
    }
  }, [conflict]);
}
