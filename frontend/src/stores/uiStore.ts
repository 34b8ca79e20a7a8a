// Everything the user has chosen or is doing in the page that the back end does not know.
// Every action publishes new objects, maps and sets for what it changes.
import { create } from "zustand";
import type { CachedCommit, ChangedFile, DeviceAuthDetails } from "@/types/contracts";
import {
  applyLines,
  toggleBlock,
  type FileStagingState,
  type StagingAction,
  type StagingMetadata,
} from "./staging";

export type Pane = "workspace" | "reference";
export type SpecialSelection = "uncommitted" | "in_memory_conflict" | null;
export type ActivePanel = "none" | "commandPalette" | "options" | "repositoryHub";
export type ConflictStrategy = "none" | "ours" | "theirs" | "manual";
export type NotificationVariant = "success" | "error" | "info";
export type FilterList = "workspace" | "historical" | "splitOrRewordCommit";

export interface Notification {
  id: string;
  timestamp: number;
  message: string;
  variant: NotificationVariant;
}

export interface FileSelection {
  activeFile: string | null;
  selectedFiles: Set<string>;
}

export interface DropTarget {
  id: string;
  type: string;
}

export interface DirtyWorkspaceContext {
  intendedAction: string;
  payload: unknown;
}

/** An undo of a commit that is already on the branch's upstream, asked before it is sent. */
export interface PublishedUndo {
  commitId: string;
  /** The commit's title, when the page holds the commit. */
  title: string | null;
  /** The upstream's name as the branch list shows it (origin/main). */
  upstream: string;
  /** How a failure of the undo is told. */
  failurePrefix: string;
  /** Said once the undo is sent (the title bar's "Undoing last commit..."). */
  startNote: string | null;
}

export interface CommitMessageDraft {
  title: string;
  description: string;
}

export const MAX_NOTIFICATIONS = 30;

const emptyMessage = (): CommitMessageDraft => ({ title: "", description: "" });
const emptyFilters = () => ({ workspace: "", historical: "", splitOrRewordCommit: "" });

export const initialUiState = () => ({
  selection: { workspace: [] as string[], reference: [] as string[] },
  selectionAnchor: { workspace: null as string | null, reference: null as string | null },
  specialSelection: "uncommitted" as SpecialSelection,
  conflictOperationKey: null as string | null,
  selectedReferenceBranchId: null as string | null,
  activePanel: "none" as ActivePanel,
  authFlow: { isOpen: false, userCode: null as string | null, verificationUri: null as string | null },
  isCustomDragging: false,
  draggedCommitIds: [] as string[],
  dragSourcePane: null as Pane | null,
  pointerPosition: { x: 0, y: 0 },
  overItemId: null as string | null,
  dropTarget: null as DropTarget | null,
  stagingStateByFile: new Map<string, FileStagingState>(),
  stagedFiles: new Set<string>(),
  partiallyStagedFiles: new Set<string>(),
  totalFileCount: 0,
  conflictResolutionStrategies: new Map<string, ConflictStrategy>(),
  workspaceFileSelection: { activeFile: null, selectedFiles: new Set<string>() } as FileSelection,
  historicalFileSelection: { current: null as FileSelection | null, previous: null as FileSelection | null },
  splitCommitIntent: null as { commit: CachedCommit; pane: Pane } | null,
  splitFilesForNewCommit: new Set<string>(),
  splitCommitMessages: { top: emptyMessage(), bottom: emptyMessage() },
  workspaceCommitMessage: emptyMessage(),
  filterQueries: emptyFilters(),
  notifications: [] as Notification[],
  dirtyWorkspaceContext: null as DirtyWorkspaceContext | null,
  /** An undo of a commit already on the upstream, waiting for the user's confirmation. */
  publishedUndo: null as PublishedUndo | null,
  /** Counts repository switches: what a view remembers from one repository is dropped in the next. */
  repositoryScope: 0,
});

export type UiData = ReturnType<typeof initialUiState>;

export interface UiActions {
  selectCommits(pane: Pane, ids: string[], keepOther?: boolean): void;
  selectSpecial(kind: Exclude<SpecialSelection, null>, options?: { opKey?: string | null }): void;
  setSelectionAnchor(pane: Pane, id: string | null): void;
  clearSelection(pane?: Pane): void;
  setSelectedReferenceBranchId(id: string | null): void;

  setActivePanel(panel: ActivePanel): void;
  showAuthModal(details: Pick<DeviceAuthDetails, "user_code" | "verification_uri">): void;
  hideAuthModal(): void;
  setDirtyWorkspaceContext(context: DirtyWorkspaceContext | null): void;
  setPublishedUndo(request: PublishedUndo | null): void;

  /** A press on a row: what a drag would carry, before the drag starts. */
  armDrag(ids: string[], pane: Pane): void;
  startDrag(ids: string[], pane: Pane): void;
  updatePointerPosition(position: { x: number; y: number }): void;
  setOverItem(id: string | null): void;
  setDropTarget(target: DropTarget | null): void;
  endDrag(): void;

  setLineStagingState(path: string, canonicalIndex: number, action: StagingAction | string, metadata: StagingMetadata): void;
  /** One gesture over many lines (a gutter drag): one change of the store. */
  setLinesStagingState(path: string, canonicalIndexes: number[], action: StagingAction | string, metadata: StagingMetadata): void;
  setChangeBlockStagingState(path: string, blockIndex: number, action: StagingAction | string, metadata: StagingMetadata): void;
  setAllFilesStagingState(action: StagingAction | string): void;
  setFilesStagingState(paths: string[], action: StagingAction | string): void;
  clearPartialStagingState(): void;
  setNewWorkspaceFileList(files: ChangedFile[]): void;

  updateWorkspaceFileSelection(partial: Partial<FileSelection>): void;
  updateHistoricalFileSelection(selection: FileSelection | null): void;
  updateWorkspaceCommitMessage(partial: Partial<CommitMessageDraft>): void;
  clearWorkspaceCommitMessage(): void;
  setFilterQuery(list: FilterList, text: string): void;
  setConflictResolutionStrategy(path: string, strategy: ConflictStrategy): void;
  clearConflictResolutionStrategies(): void;

  setSplitCommitIntent(intent: { commit: CachedCommit; pane: Pane } | null): void;
  startCommitSplit(commit: CachedCommit, pane: Pane): void;
  cancelCommitSplit(): void;
  updateSplitCommitState(path: string, include: boolean): void;
  updateSplitCommitMessages(messages: { top?: Partial<CommitMessageDraft>; bottom?: Partial<CommitMessageDraft> }): void;

  addNotification(message: string, variant: NotificationVariant): void;
  /** Forgets everything that belongs to the open repository (selections, staging, conflicts, drafts). */
  resetRepositoryScope(): void;
}

export type UiState = UiData & UiActions;

const otherPane = (pane: Pane): Pane => (pane === "workspace" ? "reference" : "workspace");

export function makeNotificationId(now: number): string {
  return `notif-${now}-${Math.random().toString(36).slice(2, 11)}`;
}

export const useUiStore = create<UiState>()((set, get) => {
  /** Stores one file's new staging state and keeps both path sets in step. */
  const applyFileState = (path: string, next: FileStagingState) => {
    const s = get();
    const stagingStateByFile = new Map(s.stagingStateByFile);
    const stagedFiles = new Set(s.stagedFiles);
    const partiallyStagedFiles = new Set(s.partiallyStagedFiles);
    stagingStateByFile.set(path, next);
    stagedFiles.delete(path);
    partiallyStagedFiles.delete(path);
    if (next.state === "Staged") stagedFiles.add(path);
    else if (next.state === "PartiallyStaged") partiallyStagedFiles.add(path);
    set({ stagingStateByFile, stagedFiles, partiallyStagedFiles });
  };

  return {
    ...initialUiState(),

    selectCommits: (pane, ids, keepOther = false) =>
      set((s) => {
        const intent = s.splitCommitIntent;
        const keepsIntent = intent !== null && intent.pane === pane && ids.length === 1 && ids[0] === intent.commit.id;
        return {
          selection: { [pane]: [...ids], [otherPane(pane)]: keepOther ? s.selection[otherPane(pane)] : [] } as UiData["selection"],
          specialSelection: null,
          conflictOperationKey: null,
          splitCommitIntent: keepsIntent ? intent : null,
          historicalFileSelection:
            ids.length > 0 ? { current: null, previous: s.historicalFileSelection.current } : s.historicalFileSelection,
          filterQueries: emptyFilters(),
        };
      }),

    selectSpecial: (kind, options) =>
      set({
        specialSelection: kind,
        conflictOperationKey: kind === "in_memory_conflict" ? (options?.opKey ?? null) : null,
        selection: { workspace: [], reference: [] },
        splitCommitIntent: null,
        filterQueries: emptyFilters(),
      }),

    setSelectionAnchor: (pane, id) => set((s) => ({ selectionAnchor: { ...s.selectionAnchor, [pane]: id } })),

    clearSelection: (pane) =>
      set((s) =>
        pane
          ? {
              selection: { ...s.selection, [pane]: [] },
              selectionAnchor: { ...s.selectionAnchor, [pane]: null },
            }
          : {
              selection: { workspace: [], reference: [] },
              selectionAnchor: { workspace: null, reference: null },
              specialSelection: "uncommitted",
              conflictOperationKey: null,
              splitCommitIntent: null,
            },
      ),

    setSelectedReferenceBranchId: (id) => set({ selectedReferenceBranchId: id }),

    setActivePanel: (panel) => set({ activePanel: panel }),
    showAuthModal: (details) =>
      set({ authFlow: { isOpen: true, userCode: details.user_code, verificationUri: details.verification_uri } }),
    hideAuthModal: () => set({ authFlow: { isOpen: false, userCode: null, verificationUri: null } }),
    setDirtyWorkspaceContext: (context) => set({ dirtyWorkspaceContext: context }),
    setPublishedUndo: (request) => set({ publishedUndo: request }),

    armDrag: (ids, pane) => set({ draggedCommitIds: [...ids], dragSourcePane: pane }),
    startDrag: (ids, pane) => set({ isCustomDragging: true, draggedCommitIds: [...ids], dragSourcePane: pane }),
    updatePointerPosition: ({ x, y }) => set({ pointerPosition: { x, y } }),
    setOverItem: (id) => set({ overItemId: id }),
    setDropTarget: (target) => set({ dropTarget: target }),
    endDrag: () =>
      set({
        isCustomDragging: false,
        draggedCommitIds: [],
        dragSourcePane: null,
        pointerPosition: { x: 0, y: 0 },
        overItemId: null,
        dropTarget: null,
      }),

    setLineStagingState: (path, canonicalIndex, action, metadata) =>
      get().setLinesStagingState(path, [canonicalIndex], action, metadata),

    setLinesStagingState: (path, canonicalIndexes, action, metadata) => {
      const current = get().stagingStateByFile.get(path);
      if (!current) {
        console.error(`setLineStagingState: File not found in state map: ${path}`);
        return;
      }
      const next = applyLines(path, current, canonicalIndexes, action, metadata);
      if (next) applyFileState(path, next);
    },

    setChangeBlockStagingState: (path, blockIndex, action, metadata) => {
      const current = get().stagingStateByFile.get(path);
      if (!current) {
        console.error(`setChangeBlockStagingState: File not found: ${path}`);
        return;
      }
      const next = toggleBlock(path, current, blockIndex, action, metadata);
      if (next) applyFileState(path, next);
    },

    setAllFilesStagingState: (action) =>
      set((s) => {
        const stage = action === "Stage";
        const stagingStateByFile = new Map<string, FileStagingState>();
        for (const path of s.stagingStateByFile.keys()) stagingStateByFile.set(path, { state: stage ? "Staged" : "Unstaged" });
        return {
          stagingStateByFile,
          stagedFiles: stage ? new Set(stagingStateByFile.keys()) : new Set<string>(),
          partiallyStagedFiles: new Set<string>(),
        };
      }),

    setFilesStagingState: (paths, action) =>
      set((s) => {
        const stage = action === "Stage";
        const stagingStateByFile = new Map(s.stagingStateByFile);
        const stagedFiles = new Set(s.stagedFiles);
        const partiallyStagedFiles = new Set(s.partiallyStagedFiles);
        for (const path of paths) {
          if (!stagingStateByFile.has(path)) {
            console.error(`setFilesStagingState: File not found in state map: ${path}`);
            continue;
          }
          stagingStateByFile.set(path, { state: stage ? "Staged" : "Unstaged" });
          if (stage) stagedFiles.add(path);
          else stagedFiles.delete(path);
          partiallyStagedFiles.delete(path);
        }
        return { stagingStateByFile, stagedFiles, partiallyStagedFiles };
      }),

    clearPartialStagingState: () =>
      set((s) => {
        const stagingStateByFile = new Map(s.stagingStateByFile);
        for (const path of s.partiallyStagedFiles) stagingStateByFile.set(path, { state: "Unstaged" });
        for (const [path, st] of s.stagingStateByFile) if (st.state === "PartiallyStaged") stagingStateByFile.set(path, { state: "Unstaged" });
        return { stagingStateByFile, partiallyStagedFiles: new Set<string>() };
      }),

    setNewWorkspaceFileList: (files) =>
      set((s) => {
        const stagingStateByFile = new Map<string, FileStagingState>();
        const stagedFiles = new Set<string>();
        const partiallyStagedFiles = new Set<string>();
        for (const f of files) {
          const st = s.stagingStateByFile.get(f.path) ?? { state: "Unstaged" };
          stagingStateByFile.set(f.path, st);
          if (st.state === "Staged") stagedFiles.add(f.path);
          else if (st.state === "PartiallyStaged") partiallyStagedFiles.add(f.path);
        }
        const conflictResolutionStrategies = new Map(s.conflictResolutionStrategies);
        for (const f of files) {
          if (f.conflict_status?.status === "Conflicted" && !conflictResolutionStrategies.has(f.path)) {
            conflictResolutionStrategies.set(f.path, "none");
          }
        }
        const listed = new Set(files.map((f) => f.path));
        const previous = s.workspaceFileSelection.activeFile;
        const activeFile = previous !== null && listed.has(previous) ? previous : (files[0]?.path ?? null);
        return {
          stagingStateByFile,
          stagedFiles,
          partiallyStagedFiles,
          conflictResolutionStrategies,
          totalFileCount: files.length,
          workspaceFileSelection: {
            activeFile,
            selectedFiles: activeFile === null ? new Set<string>() : new Set([activeFile]),
          },
        };
      }),

    updateWorkspaceFileSelection: (partial) =>
      set((s) => ({ workspaceFileSelection: { ...s.workspaceFileSelection, ...partial } })),
    updateHistoricalFileSelection: (selection) =>
      set((s) => ({ historicalFileSelection: { current: selection, previous: s.historicalFileSelection.current } })),
    updateWorkspaceCommitMessage: (partial) =>
      set((s) => ({ workspaceCommitMessage: { ...s.workspaceCommitMessage, ...partial } })),
    clearWorkspaceCommitMessage: () => set({ workspaceCommitMessage: emptyMessage() }),
    setFilterQuery: (list, text) => set((s) => ({ filterQueries: { ...s.filterQueries, [list]: text } })),
    setConflictResolutionStrategy: (path, strategy) =>
      set((s) => ({ conflictResolutionStrategies: new Map(s.conflictResolutionStrategies).set(path, strategy) })),
    clearConflictResolutionStrategies: () => set({ conflictResolutionStrategies: new Map() }),

    setSplitCommitIntent: (intent) => set({ splitCommitIntent: intent }),
    startCommitSplit: (commit, pane) => {
      set({ splitCommitIntent: { commit, pane } });
      const title = commit.title ?? "";
      const body = commit.body ?? "";
      set({
        splitFilesForNewCommit: new Set(),
        splitCommitMessages: {
          top: { title: `Split from "${title}"`, description: body },
          bottom: { title, description: body },
        },
        selection: { [pane]: [commit.id], [otherPane(pane)]: [] } as UiData["selection"],
        specialSelection: null,
        conflictOperationKey: null,
      });
    },
    cancelCommitSplit: () => {
      set({ splitCommitIntent: null });
      set({ splitFilesForNewCommit: new Set(), splitCommitMessages: { top: emptyMessage(), bottom: emptyMessage() } });
    },
    updateSplitCommitState: (path, include) =>
      set((s) => {
        const next = new Set(s.splitFilesForNewCommit);
        if (include) next.add(path);
        else next.delete(path);
        return { splitFilesForNewCommit: next };
      }),
    updateSplitCommitMessages: ({ top, bottom }) =>
      set((s) => ({
        splitCommitMessages: {
          top: top ? { ...s.splitCommitMessages.top, ...top } : s.splitCommitMessages.top,
          bottom: bottom ? { ...s.splitCommitMessages.bottom, ...bottom } : s.splitCommitMessages.bottom,
        },
      })),

    resetRepositoryScope: () => {
      const fresh = initialUiState();
      const { activePanel: _panel, authFlow: _auth, notifications: _notes, repositoryScope: _scope, ...repositoryScoped } = fresh;
      set((s) => ({ ...repositoryScoped, repositoryScope: s.repositoryScope + 1 }));
    },

    addNotification: (message, variant) => {
      const now = Date.now();
      const notification: Notification = { id: makeNotificationId(now), timestamp: now, message, variant };
      if (variant === "error") console.warn(`Notification (error): ${message}`);
      else console.log(`Notification (${variant}): ${message}`);
      set((s) => ({ notifications: [...s.notifications, notification].slice(-MAX_NOTIFICATIONS) }));
    },
  };
});
