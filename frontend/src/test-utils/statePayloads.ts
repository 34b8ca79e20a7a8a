// Small state payloads as the back end broadcasts them.
import type { BranchInfo, CachedCommit, ProcessorStatus, UnifiedStatePayload, ViewModelData } from "@/types/contracts";

export const oid = (c: string) => c.repeat(40).slice(0, 40);

/** A commit record as the commit cache holds it. */
export const cachedCommit = (id: string, over: Partial<CachedCommit> = {}): CachedCommit => ({
  id,
  title: `t ${id}`,
  body: null,
  author: { name: "A", email: "a@x" },
  committer: { name: "A", email: "a@x" },
  timestamp: "2024-01-01T00:00:00Z",
  parent_oids: [],
  tree_id: "f".repeat(40),
  ...over,
});

/** A branch; a remote one of refs/remotes/<remote>/... belongs to <remote> unless `remoteName` says otherwise. */
export const branchInfo = (
  id: string,
  headOid = oid("a"),
  isLocal = id.startsWith("refs/heads/"),
  remoteName: string | null = isLocal ? null : (id.split("/")[2] ?? null),
): BranchInfo => ({
  id,
  headOid,
  upstreamId: null,
  upstreamOid: null,
  ahead: 0,
  behind: 0,
  isLocal,
  remoteName,
  pushRemoteName: null,
});

export const viewModel = (over: Partial<ViewModelData> = {}): ViewModelData => ({
  workspace_head: { type: "AttachedBranch", branch_ref: "refs/heads/main", head_oid: oid("a") },
  available_branches: [branchInfo("refs/heads/main")],
  git_repo_state: { type: "Clean" },
  repository_path: "/work/repos/demo",
  conflict_metadata_on_disk: null,
  lfs_status: "NotUsed",
  files: [],
  has_remotes: false,
  ...over,
});

export const readyPayload = (over: Partial<ViewModelData> = {}, processor: ProcessorStatus = "Idle"): UnifiedStatePayload => ({
  repo_state: { view_model: viewModel(over), hydrated_commits: [], avatar_map: {} },
  process_state: { processor_status: processor, last_completion_report: null },
  app_settings: { authenticated_accounts: [] },
  app_repo_status: { type: "Ready" },
  repository_entries: [{ status: "Active", path: over.repository_path ?? "/work/repos/demo", last_opened: 1 }],
});

export const noRepositoryPayload = (): UnifiedStatePayload => ({
  repo_state: null,
  process_state: { processor_status: "Idle", last_completion_report: null },
  app_settings: { authenticated_accounts: [] },
  app_repo_status: { type: "None" },
  repository_entries: [],
});
