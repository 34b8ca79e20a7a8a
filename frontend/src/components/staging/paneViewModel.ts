// The staging column's view of the current workflow context: list, title, selection.
import { useEffect, useMemo, useRef } from "react";
import { getOperationLabel } from "@/components/notifications/operationLabels";
import { useInMemoryConflict, useRepositoryPath, useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { rangeFileListKey, splitCommitFilesKey } from "@/stores/cacheKeys";
import { useDataCacheStore, withSearchText, type SearchableFile } from "@/stores/dataCacheStore";
import { ensureFileList } from "@/stores/dataFetcher";
import { useUiStore, type FileSelection } from "@/stores/uiStore";
import type { WorkflowContext } from "@/stores/workflowContext";

export interface PaneData {
  title: string;
  fileList: SearchableFile[];
  selectedFiles: ReadonlySet<string>;
  activeFile: string | null;
  isInteractive: boolean;
  isLoading: boolean;
  error: string | null;
  isRewordMode: boolean;
}

export interface PaneView {
  presentationState: "SHOWING_LIVE" | "SHOWING_STALE";
  dataToRender: PaneData;
}

const short = (oid: string | null) => (oid ? oid.slice(0, 7) : "<root>");

export function paneTitle(context: WorkflowContext, selectedCommitCount: number, conflictNoun: string | null): string {
  switch (context.type) {
    case "workspace":
      return "Uncommitted Changes";
    case "split_or_reword_commit":
      return `Split Commit ${context.commitOid.slice(0, 7)}`;
    case "in_memory_conflict":
      return conflictNoun ? `${conflictNoun} Conflicts` : "Conflict Resolution";
    case "historical":
      switch (context.view.mode) {
        case "single_commit_inspection":
          return `Changes in ${context.tipOid.slice(0, 7)}`;
        case "range_inspection":
          return `Range: ${context.view.count} commits`;
        default:
          return `Comparing ${short(context.baseOid)} vs ${short(context.tipOid)}`;
      }
    default:
      return `${selectedCommitCount} commit${selectedCommitCount === 1 ? "" : "s"} selected`;
  }
}

export const fileListKeyOf = (repositoryPath: string | null, context: WorkflowContext): string | null =>
  context.type === "historical"
    ? rangeFileListKey(repositoryPath, context.baseOid, context.tipOid)
    : context.type === "split_or_reword_commit"
      ? splitCommitFilesKey(repositoryPath, context.commitOid, context.parentOid)
      : null;

const sameSelection = (a: FileSelection | null, b: FileSelection | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.activeFile === b.activeFile &&
    a.selectedFiles.size === b.selectedFiles.size &&
    [...a.selectedFiles].every((p) => b.selectedFiles.has(p)));

/** The selection of a non-working-directory list, kept to files that are listed. */
export function resolveListSelection(start: FileSelection | null, list: readonly { path: string }[], isLoading: boolean): FileSelection | null {
  if (list.length === 0) return isLoading ? start : null;
  const listed = new Set(list.map((f) => f.path));
  const kept = start ? [...start.selectedFiles].filter((p) => listed.has(p)) : [];
  if (kept.length > 0) {
    const activeFile = start!.activeFile !== null && listed.has(start!.activeFile) ? start!.activeFile : kept[0];
    return { activeFile, selectedFiles: new Set(kept) };
  }
  return { activeFile: list[0].path, selectedFiles: new Set([list[0].path]) };
}

export function useWorkflowPaneViewModel(context: WorkflowContext): PaneView {
  const workingDirectory = useWorkingDirectoryStatus();
  const inMemory = useInMemoryConflict();
  const fileLists = useDataCacheStore((s) => s.fileLists);
  const workspaceSelection = useUiStore((s) => s.workspaceFileSelection);
  const historical = useUiStore((s) => s.historicalFileSelection);
  const commitCount = useUiStore((s) => s.selection.workspace.length + s.selection.reference.length);
  const chosenCount = useUiStore((s) => s.splitFilesForNewCommit.size);
  const repositoryPath = useRepositoryPath();
  const key = fileListKeyOf(repositoryPath, context);

  useEffect(() => {
    if (key) ensureFileList(key);
  }, [key]);

  const workspaceList = useMemo(() => withSearchText(workingDirectory ?? []), [workingDirectory]);
  const conflictList = useMemo(
    () => withSearchText(inMemory && context.type === "in_memory_conflict" && inMemory.metadata.op_key === context.opKey ? inMemory.changed_files : []),
    [inMemory, context],
  );

  const entry = key ? fileLists.peek(key) : undefined;
  let list: SearchableFile[] | null;
  let isLoading = false;
  let error: string | null = null;
  switch (context.type) {
    case "workspace":
      list = workspaceList;
      break;
    case "in_memory_conflict":
      list = conflictList;
      break;
    case "historical":
    case "split_or_reword_commit":
      if (entry?.status === "live") list = entry.data;
      else {
        list = null;
        isLoading = entry?.status !== "error";
        error = entry?.status === "error" ? entry.error : null;
      }
      break;
    default:
      list = null;
  }

  const start = historical.current ?? historical.previous ?? null;
  const listSelection = context.type === "workspace" ? null : resolveListSelection(start, list ?? [], isLoading || list === null);
  useEffect(() => {
    if (context.type === "workspace" || context.type === "unsupported" || isLoading || list === null) return;
    if (!sameSelection(listSelection, historical.current)) useUiStore.getState().updateHistoricalFileSelection(listSelection);
  });

  const title = paneTitle(context, commitCount, inMemory ? getOperationLabel(inMemory.metadata.context, "noun") : null);
  const selection = context.type === "workspace" ? workspaceSelection : listSelection;
  // The last list shown stands in while the next one loads, never across a repository switch.
  const scope = useUiStore((s) => s.repositoryScope);
  const lastList = useRef<{ scope: number; list: SearchableFile[] }>({ scope, list: [] });
  if (lastList.current.scope !== scope) lastList.current = { scope, list: [] };
  const stale = list === null;
  if (list !== null) lastList.current = { scope, list };
  const kept = lastList.current.list;
  const shown = list ?? (error && kept.length === 0 ? [] : kept);
  const isInteractive = context.type === "workspace" || context.type === "split_or_reword_commit";
  return {
    presentationState: stale ? "SHOWING_STALE" : "SHOWING_LIVE",
    dataToRender: {
      title,
      fileList: shown,
      selectedFiles: selection?.selectedFiles ?? new Set(),
      activeFile: selection?.activeFile ?? null,
      isInteractive,
      isLoading,
      error,
      isRewordMode: context.type === "split_or_reword_commit" && (chosenCount === 0 || chosenCount === shown.length),
    },
  };
}
