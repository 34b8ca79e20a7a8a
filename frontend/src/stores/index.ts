export { LruMap, type LruNode } from "./lruMap";
export * from "./cacheKeys";
export {
  CACHE_CAPACITIES,
  useDataCacheStore,
  withSearchText,
  type CommitHistory,
  type DataCacheState,
  type DiffEntry,
  type DiffView,
  type FileListEntry,
  type SearchableFile,
  type TextDiffView,
} from "./dataCacheStore";
export { ensureDiff, ensureFileList, processDiffResponse, resetActiveFetches } from "./dataFetcher";
export { useAvatarUrl, useCommit } from "./dataHooks";
export {
  useUiStore,
  MAX_NOTIFICATIONS,
  type ActivePanel,
  type ConflictStrategy,
  type FileSelection,
  type Notification,
  type NotificationVariant,
  type Pane,
  type SpecialSelection,
  type UiState,
} from "./uiStore";
export type { FileStagingState, StagingAction, StagingMetadata } from "./staging";
export { applyStatePayload, useAppStateStore, type ApplicationState, type DecoratedViewModel } from "./appStateStore";
export { decorateBranch, shortBranchName, type DecoratedBranch } from "./branchDecoration";
export type { LockInfo, SyncStatus, SyncStatusKind, InMemoryConflictView, DiskConflictView } from "./appStateViews";
export * from "./appStateHooks";
