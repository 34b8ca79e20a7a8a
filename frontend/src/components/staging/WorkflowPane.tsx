// The staging column: title, file list, conflict panel, message boxes and action bar.
import { useCallback, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { PanelHeader } from "@/components/ui/panel-header";
import { cn } from "@/components/ui/cn";
import { useFocusWhileOpen } from "@/components/ui/focusReturn";
import { fuzzyFilter } from "@/components/ui/fuzzyFilter";
import { ConflictPanel } from "@/components/conflicts/ConflictPanel";
import { DirtyWorkspacePanel } from "@/components/guard";
import { useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { useAppStateStore } from "@/stores/appStateStore";
import { useUiStore, type FilterList } from "@/stores/uiStore";
import type { WorkflowContext } from "@/stores/workflowContext";
import { useWorkflowContext } from "@/stores/workflowHooks";
import { CommitActionBar } from "./CommitActionBar";
import { CommitMessageBox } from "./CommitMessageBox";
import { suggestCommitTitle, submitCommit } from "./commit";
import { FileList } from "./FileList";
import {
  commitBlockers,
  selectionAfterPress,
  splitAllState,
  stageAllState,
  type CheckboxState,
  type FileCheckState,
} from "./fileListModel";
import { useWorkflowPaneViewModel } from "./paneViewModel";
import { submitSplitOrReword } from "./split";

const filterKeyOf = (c: WorkflowContext): FilterList =>
  c.type === "workspace" ? "workspace" : c.type === "split_or_reword_commit" ? "splitOrRewordCommit" : "historical";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function WorkspaceCommitBox() {
  const message = useUiStore((s) => s.workspaceCommitMessage);
  const update = useUiStore((s) => s.updateWorkspaceCommitMessage);
  const staged = useUiStore((s) => s.stagedFiles);
  const partial = useUiStore((s) => s.partiallyStagedFiles);
  const files = useWorkingDirectoryStatus();
  return (
    <CommitMessageBox
      mode="create"
      headerContent="Commit message"
      title={message.title}
      description={message.description}
      onTitleChange={(title) => update({ title })}
      onDescriptionChange={(description) => update({ description })}
      placeholder={suggestCommitTitle(staged, partial, files ?? [])}
    />
  );
}

function SplitBoxes({ listed }: { listed: number }) {
  const messages = useUiStore((s) => s.splitCommitMessages);
  const chosen = useUiStore((s) => s.splitFilesForNewCommit.size);
  const update = useUiStore((s) => s.updateSplitCommitMessages);
  const reword = chosen === 0 || chosen === listed;
  return (
    <>
      <CommitMessageBox
        mode="split-new"
        headerContent={`New Commit (${plural(chosen, "selected file")})`}
        title={messages.top.title}
        description={messages.top.description}
        onTitleChange={(title) => update({ top: { title } })}
        onDescriptionChange={(description) => update({ top: { description } })}
        placeholder="Split from..."
        isDisabled={reword}
      />
      <CommitMessageBox
        mode="split-original"
        headerContent={`Original Commit (${plural(listed - chosen, "remaining file")})`}
        title={messages.bottom.title}
        description={messages.bottom.description}
        onTitleChange={(title) => update({ bottom: { title } })}
        onDescriptionChange={(description) => update({ bottom: { description } })}
        placeholder="Original commit title..."
      />
    </>
  );
}

export function WorkflowPane({ context: given }: { context?: WorkflowContext }) {
  const current = useWorkflowContext();
  const context = given ?? current;
  const view = useWorkflowPaneViewModel(context);
  const data = view.dataToRender;
  const filterKey = filterKeyOf(context);
  const query = useUiStore((s) => s.filterQueries[filterKey]);
  const setFilterQuery = useUiStore((s) => s.setFilterQuery);
  const stagingStates = useUiStore((s) => s.stagingStateByFile);
  const stagedFiles = useUiStore((s) => s.stagedFiles);
  const partialFiles = useUiStore((s) => s.partiallyStagedFiles);
  const chosen = useUiStore((s) => s.splitFilesForNewCommit);
  const strategies = useUiStore((s) => s.conflictResolutionStrategies);
  const isWorkspace = context.type === "workspace";
  const isSplit = context.type === "split_or_reword_commit";
  const [drag, setDrag] = useState<CheckboxState | null>(null);
  // The split/reword editor opens with the focus in the original commit's title (a reword is
  // typed there), and gives it back to what opened it (the commit list) when it ends.
  const rootRef = useRef<HTMLDivElement>(null);
  useFocusWhileOpen(isSplit, rootRef, (root) => root.querySelector<HTMLElement>('input[aria-label="Original commit title"]'));

  const shown = useMemo(() => fuzzyFilter(data.fileList, query), [data.fileList, query]);
  const shownPaths = useMemo(() => shown.map((f) => f.path), [shown]);
  const completePaths = useMemo(() => data.fileList.map((f) => f.path), [data.fileList]);

  const checkStates = useMemo(() => {
    const m = new Map<string, FileCheckState>();
    if (isWorkspace) {
      for (const [path, st] of stagingStates) m.set(path, st.state === "Staged" ? true : st.state === "PartiallyStaged" ? "indeterminate" : false);
    } else if (isSplit) {
      for (const f of data.fileList) m.set(f.path, chosen.has(f.path));
    }
    return m;
  }, [isWorkspace, isSplit, stagingStates, data.fileList, chosen]);

  // Unresolved conflicts cannot be chosen, and a choice that holds one cannot be committed.
  const blockers = useMemo(
    () => (isWorkspace ? commitBlockers(data.fileList, strategies) : new Map<string, string>()),
    [isWorkspace, data.fileList, strategies],
  );
  const commitBlocked = useMemo(() => {
    for (const path of [...stagedFiles, ...partialFiles]) {
      const reason = blockers.get(path);
      if (reason) return reason;
    }
    return null;
  }, [blockers, stagedFiles, partialFiles]);

  const applyCheck = useCallback(
    (path: string, state: CheckboxState) => {
      const ui = useUiStore.getState();
      if (isSplit) ui.updateSplitCommitState(path, state === "staged");
      else ui.setFilesStagingState([path], state === "staged" ? "Stage" : "Unstage");
    },
    [isSplit],
  );

  const onStageAll = (state: CheckboxState) => {
    const ui = useUiStore.getState();
    if (isSplit) {
      for (const p of shownPaths) ui.updateSplitCommitState(p, state === "staged");
      return;
    }
    const action = state === "staged" ? "Stage" : "Unstage";
    if (shown.length === data.fileList.length) ui.setAllFilesStagingState(action);
    else ui.setFilesStagingState(shownPaths, action);
  };

  const onFileMouseDown = (path: string, e: ReactMouseEvent) => {
    const ui = useUiStore.getState();
    const current = { activeFile: data.activeFile, selectedFiles: data.selectedFiles };
    const next = selectionAfterPress(current, path, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }, completePaths);
    if (isWorkspace) ui.updateWorkspaceFileSelection(next);
    else ui.updateHistoricalFileSelection(next);
  };

  const onCommit = async () => {
    const ui = useUiStore.getState();
    const files = useAppStateStore.getState().applicationState?.working_directory_status ?? [];
    const typed = ui.workspaceCommitMessage;
    const title = typed.title.trim() === "" ? suggestCommitTitle(ui.stagedFiles, ui.partiallyStagedFiles, files) : typed.title;
    await submitCommit(title, typed.description, files);
  };

  const showChecks = isWorkspace || isSplit;
  const errorOnly = data.error !== null && data.fileList.length === 0;
  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-col" data-context={context.type}>
      <PanelHeader>
        <h2 className="truncate text-sm font-medium">{data.title}</h2>
      </PanelHeader>
      <div className={cn("flex min-h-0 flex-1 flex-col", view.presentationState === "SHOWING_STALE" && "opacity-50")}>
        {errorOnly ? (
          <div className="p-4 text-sm" role="alert">
            <div className="font-medium">Error loading files</div>
            <div className="text-muted-foreground">{data.error}</div>
          </div>
        ) : (
          <FileList
            files={shown}
            isInteractive={showChecks}
            selectedFiles={data.selectedFiles}
            fileCheckboxStates={checkStates}
            disabledReasons={blockers}
            stageAllState={isSplit ? splitAllState(shownPaths, chosen) : stageAllState(shownPaths, stagedFiles, partialFiles)}
            query={query}
            onQueryChange={(q) => setFilterQuery(filterKey, q)}
            totalFileCount={data.fileList.length}
            allowDiscard={isWorkspace}
            onFileMouseDown={onFileMouseDown}
            onCheckboxChange={showChecks ? applyCheck : undefined}
            onStageAllChange={showChecks ? onStageAll : undefined}
            onDragStart={showChecks ? (s) => setDrag(s) : undefined}
            onDragEnter={showChecks ? (path) => drag && applyCheck(path, drag) : undefined}
            onDragEnd={() => setDrag(null)}
            isDraggingFiles={drag !== null}
          />
        )}
      </div>
      <ConflictPanel />
      <DirtyWorkspacePanel />
      {isWorkspace && <WorkspaceCommitBox />}
      {isSplit && <SplitBoxes listed={data.fileList.length} />}
      <CommitActionBar
        context={context}
        stagedCount={stagedFiles.size}
        partialCount={partialFiles.size}
        chosenCount={chosen.size}
        listedCount={data.fileList.length}
        commitBlocked={commitBlocked}
        onCommit={() => void onCommit()}
        onSplit={(reword) => void submitSplitOrReword(reword)}
        onCancel={() => useUiStore.getState().cancelCommitSplit()}
      />
    </div>
  );
}
