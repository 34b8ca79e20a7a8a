// One small wrapper per back-end command, each resolving to a CommandResult.
import type {
  AuthenticatedAccount,
  BackendError,
  ChangedFile,
  CommandResult,
  CommitDetailsResponse,
  CommitHistoryPage,
  CommitMessage,
  DeviceAuthDetails,
  DiffResponse,
  FileModificationIntent,
  SettingsState,
  SplitOrRewordCommitArgs,
  UserAction,
  WorkspaceState,
} from "@/types/contracts";
import { useUiStore } from "@/stores/uiStore";
import { Channel, invoke, openDialog, relaunch } from "./host";

export type { CommandResult } from "@/types/contracts";

const BACKEND_ERROR_VARIANTS = new Set([
  "BranchNotFound",
  "CommitNotFound",
  "Git",
  "AuthenticationRequired",
  "NetworkError",
  "ExternalServiceError",
  "Panic",
  "InternalError",
  "Terminal",
  "Generic",
]);

/** A back-end error value: an object with exactly one own key, one of the ten variant names. */
export function isBackendError(value: unknown): value is BackendError {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const keys = Object.keys(value);
  return keys.length === 1 && BACKEND_ERROR_VARIANTS.has(keys[0]);
}

/**
 * Calls a command. A BackendError rejection resolves to {success: false, error}; any other
 * rejection is logged and thrown as an unexpected back-end exception.
 */
export async function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<CommandResult<T>> {
  try {
    const data = await invoke<T>(name, args);
    return { success: true, data };
  } catch (failure) {
    if (isBackendError(failure)) return { success: false, error: failure };
    console.error(`UNHANDLED BACKEND EXCEPTION in command '${name}':`, failure);
    throw new Error(`An unexpected backend exception occurred: ${JSON.stringify(failure)}`);
  }
}

/** A rejection as text: a plain text as it is, a back-end error by its own text or message. */
function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (isBackendError(failure)) {
    const value = Object.values(failure)[0] as unknown;
    if (typeof value === "string") return value;
    const message = (value as { message?: unknown } | null)?.message;
    if (typeof message === "string") return message;
  }
  return JSON.stringify(failure);
}

// ---- argument records ---------------------------------------------------------------------

export type Placement = "before" | "after";
export type PushMode = "Default" | "ForceWithLease";
export type DiscardMode = { type: "All" } | { type: "Specific"; paths: string[] };

export interface FastForwardBranchArgs {
  branch_to_update: string;
  target_ref: string;
}
export interface ResetBranchToRefArgs {
  branch_to_reset: string;
  target_ref: string;
}
export interface MergeBranchArgs {
  source_branch_ref: string;
  target_branch_ref: string;
}
export interface RebaseBranchArgs {
  base_branch_ref: string;
  branch_to_rebase_ref: string;
}
export interface CreateBranchArgs {
  new_branch_name: string;
  source_ref: string | null;
  switch_after_creation: boolean;
}
export interface DeleteBranchArgs {
  branch_ref_to_delete: string;
}
export interface DiscardWorkingDirectoryChangesArgs {
  mode: DiscardMode;
}

// ---- write commands (answer null once queued) ---------------------------------------------

export const switchWorkspaceBranch = (branchRef: string) =>
  invokeCommand<null>("switch_workspace_branch", { branchRef });

export const reorderCommits = (
  commitIds: string[],
  targetCommitId: string,
  placement: Placement,
  targetBranchRef: string | null,
) =>
  invokeCommand<null>("reorder_commits", {
    args: {
      commit_ids_to_move: commitIds,
      target_commit_id: targetCommitId,
      placement,
      target_branch_ref: targetBranchRef,
    },
  });

export const squashCommits = (sourceCommitIds: string[], targetCommitId: string, message: CommitMessage) =>
  invokeCommand<null>("squash_commits", {
    args: { source_commit_ids: sourceCommitIds, target_commit_id: targetCommitId, new_commit_message: message },
  });

export const cherryPickCommits = (commitIds: string[], targetBranchRef: string) =>
  invokeCommand<null>("cherry_pick_commits", { args: { commit_ids: commitIds, target_branch_ref: targetBranchRef } });

export const stageAndCommit = (commitMessage: CommitMessage, fileModifications: FileModificationIntent[]) =>
  invokeCommand<null>("stage_and_commit", {
    args: { commit_message: commitMessage, file_modifications: fileModifications },
  });

export const splitOrRewordCommit = (args: SplitOrRewordCommitArgs) =>
  invokeCommand<null>("split_or_reword_commit", { args });

export const undoCommit = (commitId: string) => invokeCommand<null>("undo_commit", { args: { commit_id: commitId } });

/** With no remote name the back end fetches as `git fetch` does: from the current branch's remote. */
export const fetchFromRemote = (remoteName = "") =>
  invokeCommand<null>("fetch_from_remote", { args: { remote_name: remoteName } });

/** With no remote name the back end pushes as `git push` picks the remote: the branch's push remote. */
export const pushToRemote = (remoteName = "", mode: PushMode = "Default", setUpstream = false) =>
  invokeCommand<null>("push_to_remote", { args: { remote_name: remoteName, mode, set_upstream: setUpstream } });

export const fastForwardBranch = (args: FastForwardBranchArgs) =>
  invokeCommand<null>("fast_forward_branch", {
    args: { branch_to_update: args.branch_to_update, target_ref: args.target_ref },
  });

export const resetBranchToRef = (args: ResetBranchToRefArgs) =>
  invokeCommand<null>("reset_branch_to_ref", {
    args: { branch_to_reset: args.branch_to_reset, target_ref: args.target_ref },
  });

export const mergeBranch = (args: MergeBranchArgs) =>
  invokeCommand<null>("merge_branch", {
    args: { source_branch_ref: args.source_branch_ref, target_branch_ref: args.target_branch_ref },
  });

export const rebaseBranch = (args: RebaseBranchArgs) =>
  invokeCommand<null>("rebase_branch", {
    args: { base_branch_ref: args.base_branch_ref, branch_to_rebase_ref: args.branch_to_rebase_ref },
  });

export const createBranch = (args: CreateBranchArgs) =>
  invokeCommand<null>("create_branch", {
    args: {
      new_branch_name: args.new_branch_name,
      source_ref: args.source_ref,
      switch_after_creation: args.switch_after_creation,
    },
  });

export const deleteBranch = (args: DeleteBranchArgs) =>
  invokeCommand<null>("delete_branch", { args: { branch_ref_to_delete: args.branch_ref_to_delete } });

export const continueExternalOperation = () => invokeCommand<null>("continue_external_operation");

export const abortExternalOperation = () => invokeCommand<null>("abort_external_operation");

export const discardWorkingDirectoryChanges = (args: DiscardWorkingDirectoryChangesArgs) =>
  invokeCommand<null>("discard_working_directory_changes", { args: { mode: args.mode } });

// ---- read commands --------------------------------------------------------------------------

/** startOid null stands for the empty tree. */
export const getFileListForRange = (startOid: string | null, endOid: string, detectRenames: boolean) =>
  invokeCommand<ChangedFile[]>("get_file_list_for_range", { startOid, endOid, detectRenames });

export const getCommitDetails = (ids: string[]) => invokeCommand<CommitDetailsResponse>("get_commit_details", { ids });

/** A missing page token is sent as null, never left out. */
export const getCommitHistoryPage = (startCommitOid: string, pageSize: number, pageToken?: string | null) =>
  invokeCommand<CommitHistoryPage>("get_commit_history_page", {
    startCommitOid,
    pageSize,
    pageToken: pageToken ?? null,
  });

export const getAvatarData = (authorEmail: string, authorName: string) =>
  invokeCommand<string | null>("get_avatar_data", { authorEmail, authorName });

/** headOid is "__UNBORN__" when there is no HEAD. */
export const getWorkspaceDiff = (headOid: string, filePath: string) =>
  invokeCommand<DiffResponse>("get_workspace_diff", { headOid, filePath });

/** `oldFilePath`: a renamed file's path in the start commit. */
export const getHistoricalDiff = (startOid: string | null, endOid: string, filePath: string, oldFilePath: string | null = null) =>
  invokeCommand<DiffResponse>("get_historical_diff", { startOid, endOid, filePath, oldFilePath });

export const getInMemoryConflictDiff = (opKey: string, filePath: string) =>
  invokeCommand<DiffResponse>("get_in_memory_conflict_diff", { opKey, filePath });

// ---- repositories and operations ------------------------------------------------------------

export const openRepository = (path: string) => invokeCommand<null>("open_repository", { path });

export const closeRepository = () => invokeCommand<null>("close_repository", {});

export const continueOperation = (opKey: string, action: UserAction) =>
  invokeCommand<null>("continue_operation", { opKey, action });

export const discardWhilePaused = (opKey: string, paths: string[]) =>
  invokeCommand<null>("continue_operation", { opKey, action: { type: "DiscardWhilePaused", paths } });

export const cancelOperation = (opKey: string) => invokeCommand<null>("cancel_operation", { opKey });

/** Answers the clone's operation id (callers ignore it). */
export const cloneRepository = (url: string, targetPath: string) =>
  invokeCommand<string>("clone_repository", { url, targetPath });

export const cancelLifecycleOperation = (operationId: string) =>
  invokeCommand<null>("cancel_lifecycle_operation", { operationId });

export const createRepository = (targetPath: string) => invokeCommand<null>("create_repository", { targetPath });

export const addRepositoryToList = (path: string) => invokeCommand<null>("add_repository_to_list", { path });

export const removeRepositoryFromList = (path: string) => invokeCommand<null>("remove_repository_from_list", { path });

// ---- sign-in ----------------------------------------------------------------------------------

/**
 * Runs the GitHub sign-in. The back end sends the device code once on a fresh channel
 * (onDeviceDetails opens the dialog); the call resolves when the sign-in ends.
 */
export async function authenticateWithGithub(
  onDeviceDetails: (details: DeviceAuthDetails) => void,
): Promise<CommandResult<AuthenticatedAccount>> {
  const onEvent = new Channel<DeviceAuthDetails>();
  onEvent.onmessage = onDeviceDetails;
  try {
    return await invokeCommand<AuthenticatedAccount>("authenticate_with_github", { onEvent });
  } finally {
    onEvent.close();
  }
}

export const removeAuthentication = (host: string, username: string) =>
  invokeCommand<null>("remove_authentication", { host, username });

export const cancelAuthenticationCommand = () => invokeCommand<null>("cancel_authentication");

// ---- layout, settings, window -----------------------------------------------------------------

export const saveWorkspaceState = (state: WorkspaceState) => invokeCommand<null>("save_workspace_state", { state });

export const saveSettings = (state: SettingsState) => invokeCommand<null>("save_settings", { state });

/** Never rejects. */
export async function loadWorkspaceState(): Promise<CommandResult<WorkspaceState>> {
  try {
    return { success: true, data: await invoke<WorkspaceState>("load_workspace_state") };
  } catch (failure) {
    console.error("Failed to load workspace state:", failure);
    return { success: false, error: { Generic: `Failed to load workspace state: ${failureText(failure)}` } };
  }
}

/** Never rejects. */
export async function loadSettings(): Promise<CommandResult<SettingsState>> {
  try {
    return { success: true, data: await invoke<SettingsState>("load_settings") };
  } catch (failure) {
    console.error("Failed to load settings:", failure);
    return { success: false, error: { Generic: `Failed to load settings: ${failureText(failure)}` } };
  }
}

/** Never rejects; on success there is no data. */
export async function showMainWindow(): Promise<{ success: true } | { success: false; error: BackendError }> {
  try {
    await invoke<null>("show_main_window");
    return { success: true };
  } catch (failure) {
    console.error("Failed to show main window:", failure);
    return { success: false, error: { Generic: `Failed to show main window: ${failureText(failure)}` } };
  }
}

export const frontendReady = () => invokeCommand<null>("frontend_ready");

export const openExternalTerminal = () => invokeCommand<null>("open_external_terminal");

// ---- plug-ins ---------------------------------------------------------------------------------

/** The native folder picker; null when cancelled or when the picker failed (then a toast says so). */
export async function pickRepositoryFolder(defaultPath?: string): Promise<string | null> {
  try {
    const picked = await openDialog({
      directory: true,
      multiple: false,
      title: "Select Repository Folder",
      defaultPath,
    });
    if (Array.isArray(picked)) return picked[0] ?? null;
    if (typeof picked === "string") return picked;
    return null;
  } catch (failure) {
    console.error("Error opening directory dialog:", failure);
    useUiStore.getState().addNotification("Could not open the folder picker.", "error");
    return null;
  }
}

export function restartApplication(): Promise<null> {
  return relaunch();
}
