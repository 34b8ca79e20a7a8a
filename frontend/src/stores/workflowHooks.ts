// Hooks over the workflow context: the context itself, its selected files, the reference branch.
import { useRef } from "react";
import { useBranchMap } from "./appStateHooks";
import type { DecoratedBranch } from "./branchDecoration";
import { useDataCacheStore } from "./dataCacheStore";
import { useUiStore } from "./uiStore";
import { sameContext, workflowContextOf, type WorkflowContext } from "./workflowContext";

const EMPTY_FILES: ReadonlySet<string> = new Set<string>();

/** The workflow context; the same object while what it says stays the same. */
export function useWorkflowContext(): WorkflowContext {
  const specialSelection = useUiStore((s) => s.specialSelection);
  const conflictOperationKey = useUiStore((s) => s.conflictOperationKey);
  const selection = useUiStore((s) => s.selection);
  const splitCommitIntent = useUiStore((s) => s.splitCommitIntent);
  const commits = useDataCacheStore((s) => s.commits);
  const next = workflowContextOf(
    { specialSelection, conflictOperationKey, selection, splitCommitIntent },
    (id) => commits.peek(id),
  );
  const last = useRef<WorkflowContext>(next);
  if (!sameContext(last.current, next)) last.current = next;
  return last.current;
}

export function useSelectedFiles(): ReadonlySet<string> {
  const context = useWorkflowContext();
  const workspace = useUiStore((s) => s.workspaceFileSelection.selectedFiles);
  const historical = useUiStore((s) => s.historicalFileSelection.current?.selectedFiles ?? EMPTY_FILES);
  switch (context.type) {
    case "workspace":
      return workspace;
    case "unsupported":
      return EMPTY_FILES;
    default:
      return historical;
  }
}

export function useSelectedReferenceBranch(): DecoratedBranch | null {
  const id = useUiStore((s) => s.selectedReferenceBranchId);
  const map = useBranchMap();
  return id === null ? null : (map.get(id) ?? null);
}

export function useReferenceHeadOid(): string | null {
  return useSelectedReferenceBranch()?.headOid ?? null;
}
