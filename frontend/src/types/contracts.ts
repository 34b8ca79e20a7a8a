// TypeScript forms of the records the back end sends and receives.
// Field names follow the JSON exactly (snake_case, camelCase only for BranchInfo).

export type Oid = string;

export type BackendError =
  | { BranchNotFound: { name: string } }
  | { CommitNotFound: { oid: string } }
  | { Git: string }
  | { InternalError: { message: string } }
  | { AuthenticationRequired: { remote_url: string } }
  | { NetworkError: { message: string } }
  | { ExternalServiceError: { service: string; message: string } }
  | { Panic: { message: string } }
  | { Terminal: string }
  | { Generic: string };

export const OPERATION_TYPE_NAMES = [
  "SwitchBranch",
  "ReorderCommits",
  "SquashCommits",
  "CherryPick",
  "StageAndCommit",
  "SplitOrRewordCommit",
  "UndoCommit",
  "FetchFromRemote",
  "PushToRemote",
  "CancellingForRepositorySwitch",
  "FastForwardBranch",
  "ResetBranchToRef",
  "MergeBranch",
  "RebaseBranch",
  "ContinueExternalOperation",
  "AbortExternalOperation",
  "DiscardWorkingDirectoryChanges",
  "CreateBranch",
  "DeleteBranch",
] as const;
export type OperationTypeName = (typeof OPERATION_TYPE_NAMES)[number];
export interface OperationType {
  type: OperationTypeName;
}

export type AppRepoStatus =
  | { type: "None" }
  | { type: "InitialOpening"; path: string }
  | { type: "Switching"; path: string }
  | { type: "Ready" }
  | { type: "OpenFailed"; path: string; reason: string }
  | { type: "Unavailable"; path: string; reason: string };

export interface AuthenticatedAccount {
  host: string;
  username: string;
}

export interface AppSettingsPayload {
  authenticated_accounts: AuthenticatedAccount[];
}

export interface AuthorProfile {
  provider: string;
  login: string;
  name: string | null;
  emails: string[];
  avatar_url: string;
}

export type BackendEvent =
  | { type: "CommandRejected"; payload: { rejected_operation: OperationType; reason: string } }
  | { type: "Notice"; payload: { message: string } };

export interface BranchInfo {
  id: string;
  headOid: Oid;
  upstreamId: string | null;
  upstreamOid: Oid | null;
  /** Counts against the upstream (0 without one); null when they could not be counted. */
  ahead: number | null;
  behind: number | null;
  isLocal: boolean;
  /** The remote of a remote-tracking branch, or of a local branch's upstream. */
  remoteName: string | null;
  /** Where a push of a local branch goes (its push remote), when that remote is configured. */
  pushRemoteName: string | null;
}

export interface Signature {
  name: string;
  email: string;
}

export interface CachedCommit {
  id: Oid;
  title: string;
  body: string | null;
  author: Signature;
  committer: Signature;
  timestamp: string;
  parent_oids: Oid[];
  tree_id: Oid;
}

export type ChangeType = "Added" | "Modified" | "Deleted" | "Renamed" | "TypeChanged";

export type ConflictType =
  | "AddAdd"
  | "DeleteModify"
  | "ModifyDelete"
  | "ModifyModify"
  | "DeleteDelete"
  | { Unclassified: { has_ancestor: boolean; has_our: boolean; has_their: boolean } };

export type ConflictContentType = { type: "Text"; marker_count: number } | { type: "Binary" };

export type ConflictStatus =
  | { status: "Unconflicted" }
  | {
      status: "Conflicted";
      conflict_type: ConflictType;
      content_type: ConflictContentType;
      ours_size_bytes: number | null;
      theirs_size_bytes: number | null;
      ancestor_size_bytes: number | null;
    };

export interface ChangedFile {
  path: string;
  old_path: string | null;
  change_type: ChangeType;
  content_hash: string | null;
  conflict_status: ConflictStatus;
  before_size_bytes: number | null;
  after_size_bytes: number | null;
  is_submodule: boolean;
}

export type AvatarMap = Record<string, string>;

export interface CommitDetailsResponse {
  commits: CachedCommit[];
  avatar_map: AvatarMap;
}

export interface CommitHistoryPage {
  commit_ids: Oid[];
  hydrated_commits: CachedCommit[];
  next_page_token: Oid | null;
  avatar_map: AvatarMap;
}

export interface CommitMessage {
  title: string;
  body: string | null;
}

export type CompletionReport =
  | { type: "Success" }
  | { type: "Cancelled" }
  | { type: "Failure"; failure: BackendError };

export type ConflictSide =
  | { type: "Commit"; oid: Oid; title: string }
  | { type: "Branch"; name: string; head_oid: Oid };

export interface ConflictMetadata {
  ours: ConflictSide;
  theirs: ConflictSide;
  operation: string;
}

export interface ChangeBlock {
  start_canonical_index: number;
  length: number;
}

export interface TextDiffMetadata {
  total_text_bytes: number;
  total_lines: number;
  sorted_change_blocks: ChangeBlock[];
  total_additions: number;
  total_deletions: number;
}

export type DiffResponse =
  | { type: "Text"; metadata: TextDiffMetadata; preview_data: string; resource_url: string | null }
  | { type: "TextConflict"; metadata: TextDiffMetadata; preview_data: string; resource_url: string | null }
  | { type: "Binary" }
  | { type: "BinaryConflict" }
  | { type: "LfsPointer"; before_oid: string | null; after_oid: string | null }
  | {
      type: "Submodule";
      before_oid: Oid | null;
      after_oid: Oid | null;
      is_initialized: boolean;
      has_dirty_workdir: boolean;
      url: string | null;
    };

export interface StagedLineInfo {
  canonical_line_index: number;
  old_line_no: number;
  new_line_no: number;
}

export type ResolutionStrategy = "Ours" | "Theirs" | "Merged";

export type ContentSource =
  | { type: "FromWorkspace" }
  | { type: "FromPartialStage"; staged_lines: StagedLineInfo[] }
  | { type: "ConflictFromIndex"; strategy: ResolutionStrategy }
  | { type: "ConflictFromConflictData"; strategy: ResolutionStrategy }
  | { type: "FromCommit"; commit_oid: Oid };

export type ModificationAction = { type: "AddOrUpdate"; source: ContentSource } | { type: "Delete" };

export interface FileModificationIntent {
  path: string;
  old_path: string | null;
  action: ModificationAction;
}

export type GitRepoState =
  | { type: "Clean" }
  | { type: "Rebasing" }
  | { type: "Merging" }
  | { type: "Reverting" }
  | { type: "CherryPicking" }
  | { type: "Locked"; title: string; description: string };

export type HeadState =
  | { type: "AttachedBranch"; branch_ref: string; head_oid: Oid | null }
  | { type: "DetachedHead"; head_oid: Oid };

export interface OperationMetadata {
  op_key: string;
  context: OperationType;
  is_cancellable: boolean;
}

export interface LastCompletionReport {
  id: string;
  timestamp: string;
  metadata: OperationMetadata;
  report: CompletionReport;
}

export type ProgressStep =
  | { type: "Message"; payload: { label: string } }
  | { type: "FileCheckout"; payload: { label: string; file_name: string } };

export interface OperationProgress {
  step: ProgressStep;
  current_step: number;
  total_steps: number;
}

export interface PartialFileOperation {
  path: string;
  staged_lines: StagedLineInfo[];
}

export interface DiskConflictReason {
  current_step: number;
  total_steps: number;
  commit_being_applied_oid: Oid;
  original_parent_oid: Oid;
  metadata: ConflictMetadata;
}

export interface InMemConflictReason extends DiskConflictReason {
  changed_files: ChangedFile[];
}

export type PauseReason = { InMemConflict: InMemConflictReason } | { InternalDiskConflict: DiskConflictReason };

export interface PersistedRepository {
  path: string;
  last_opened: number;
}

export type ProcessorStatus =
  | "Idle"
  | { Busy: { metadata: OperationMetadata; progress: OperationProgress | null } }
  | {
      Paused: {
        metadata: OperationMetadata;
        progress: OperationProgress | null;
        reason: PauseReason;
        filesystem_changed: boolean;
      };
    }
  | { Locked: { reason: BackendError } };

export interface ProcessStatePayload {
  processor_status: ProcessorStatus;
  last_completion_report: LastCompletionReport | null;
}

export type RepositoryEntry =
  | { status: "Known"; path: string; last_opened: number }
  | { status: "Active"; path: string; last_opened: number }
  | {
      status: "Provisioning";
      path: string;
      operation_id: string;
      operation_type: string;
      progress_percent: number;
      current_step: string;
    };

export type LfsStatus = "NotUsed" | "Active" | "Misconfigured";

export interface ViewModelData {
  workspace_head: HeadState | null;
  available_branches: BranchInfo[];
  git_repo_state: GitRepoState;
  repository_path: string | null;
  conflict_metadata_on_disk: ConflictMetadata | null;
  lfs_status: LfsStatus;
  files: ChangedFile[];
  has_remotes: boolean;
}

export interface RepoStatePayload {
  view_model: ViewModelData;
  hydrated_commits: CachedCommit[];
  avatar_map: AvatarMap;
}

export interface SettingsState {
  theme: string;
  ui_font_size: string;
  editor_font_size: string;
  auto_fetch_enabled: boolean;
  desktop_notifications_enabled: boolean;
  authenticated_accounts: AuthenticatedAccount[];
}

export interface SplitOrRewordCommitArgs {
  commit_id: Oid;
  first_commit_message: CommitMessage;
  second_commit_message: CommitMessage;
  partial_file_operations: PartialFileOperation[];
  target_branch_ref: string | null;
}

export interface UnifiedStatePayload {
  repo_state: RepoStatePayload | null;
  process_state: ProcessStatePayload | null;
  app_settings: AppSettingsPayload | null;
  app_repo_status: AppRepoStatus | null;
  repository_entries: RepositoryEntry[] | null;
}

export type UserAction =
  | { type: "Abort" }
  | {
      type: "ContinueAfterInMemResolution";
      file_modifications: FileModificationIntent[];
      commit_message: CommitMessage;
    }
  | { type: "CheckoutConflictToDisk" }
  | {
      type: "ContinueAfterInternalDiskResolution";
      file_modifications: FileModificationIntent[];
      commit_message: CommitMessage;
    }
  | { type: "DiscardWhilePaused"; paths: string[] };

export interface WorkspaceState {
  repositories: PersistedRepository[];
  panel_sizes: Record<string, number>;
}

export interface DeviceAuthDetails {
  user_code: string;
  verification_uri: string;
  expires_in: number;
}

/** What every command wrapper resolves to. */
export type CommandResult<T> = { success: true; data: T } | { success: false; error: BackendError };
