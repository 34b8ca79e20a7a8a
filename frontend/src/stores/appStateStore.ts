// The merged picture of the back end's state, fed by the injected snapshot and every broadcast.
import { create } from "zustand";
import type {
  AppRepoStatus,
  AuthenticatedAccount,
  LastCompletionReport,
  ProcessorStatus,
  RepositoryEntry,
  UnifiedStatePayload,
  ViewModelData,
} from "@/types/contracts";
import { decorateBranch, type DecoratedBranch } from "./branchDecoration";
import { useDataCacheStore, withSearchText, type SearchableFile } from "./dataCacheStore";
import { resetActiveFetches } from "./dataFetcher";
import { useSettingsStore } from "./settingsStore";
import { pathKey } from "./repositoryPaths";
import { useUiStore } from "./uiStore";

export type DecoratedViewModel = Omit<ViewModelData, "available_branches" | "files"> & {
  available_branches: DecoratedBranch[];
  files: SearchableFile[];
};

export interface ApplicationState {
  view_model: DecoratedViewModel;
  working_directory_status: SearchableFile[] | null;
  processor_status: ProcessorStatus;
  last_completion_report: LastCompletionReport | null;
  authenticated_accounts: AuthenticatedAccount[];
  app_repo_status: AppRepoStatus;
  repository_entries: RepositoryEntry[];
}

export interface AppStateStore {
  applicationState: ApplicationState | null;
  setApplicationState(state: ApplicationState): void;
}

export const defaultApplicationState = (): ApplicationState => ({
  view_model: {
    workspace_head: null,
    available_branches: [],
    git_repo_state: { type: "Clean" },
    repository_path: null,
    conflict_metadata_on_disk: null,
    lfs_status: "NotUsed",
    files: [],
    has_remotes: false,
  },
  working_directory_status: null,
  processor_status: "Idle",
  last_completion_report: null,
  authenticated_accounts: [],
  app_repo_status: { type: "None" },
  repository_entries: [],
});

export const useAppStateStore = create<AppStateStore>()((set) => ({
  applicationState: null,
  setApplicationState: (state) => set({ applicationState: state }),
}));

let firstRepositoryOpenSeen = false;

/** For tests: forget that a repository has been opened in this page's life. */
export function resetFirstRepositoryOpen(): void {
  firstRepositoryOpenSeen = false;
}

/** Merges one state payload: present sections replace their part whole, absent or null ones keep it. */
export function applyStatePayload(payload: Partial<UnifiedStatePayload> | null | undefined): void {
  if (!payload || typeof payload !== "object") return;
  const next: ApplicationState = { ...(useAppStateStore.getState().applicationState ?? defaultApplicationState()) };

  const repo = payload.repo_state;
  if (repo) {
    // Another repository: nothing the user chose in the old one may carry over by path.
    const before = next.view_model.repository_path;
    const after = repo.view_model.repository_path;
    if (before && (!after || pathKey(before) !== pathKey(after))) useUiStore.getState().resetRepositoryScope();

    const files = withSearchText(repo.view_model.files ?? []);
    next.view_model = {
      ...repo.view_model,
      available_branches: (repo.view_model.available_branches ?? []).map(decorateBranch),
      files,
    };
    next.working_directory_status = files;

    if (!firstRepositoryOpenSeen && repo.view_model.workspace_head !== null && repo.view_model.workspace_head !== undefined) {
      firstRepositoryOpenSeen = true;
      console.debug("First repository open detected, initializing dataFetcher");
      resetActiveFetches();
    }
    const commits = repo.hydrated_commits ?? [];
    const avatarMap = repo.avatar_map ?? {};
    const avatarCount = Object.keys(avatarMap).length;
    if (commits.length > 0 || avatarCount > 0) {
      console.debug(`Ingesting ${commits.length} commits and ${avatarCount} avatar URLs`);
      useDataCacheStore.getState().ingestCommitData(commits, avatarMap);
    }
  }

  if (payload.process_state) {
    next.processor_status = payload.process_state.processor_status;
    next.last_completion_report = payload.process_state.last_completion_report;
  }
  if (payload.app_settings) {
    next.authenticated_accounts = payload.app_settings.authenticated_accounts;
    useSettingsStore.getState().setAuthenticatedAccounts(payload.app_settings.authenticated_accounts ?? []);
  }
  if (payload.app_repo_status) next.app_repo_status = payload.app_repo_status;
  if (payload.repository_entries) next.repository_entries = payload.repository_entries;

  useAppStateStore.getState().setApplicationState(next);
}
