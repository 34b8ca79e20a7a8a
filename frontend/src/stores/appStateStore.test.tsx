import { beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook, act } from "@testing-library/react";
import type {
  BranchInfo,
  ConflictMetadata,
  LastCompletionReport,
  OperationMetadata,
  ProcessorStatus,
  RepoStatePayload,
  UnifiedStatePayload,
  ViewModelData,
} from "@/types/contracts";

vi.mock("@/bridge", () => ({
  getHistoricalDiff: vi.fn(),
  getWorkspaceDiff: vi.fn(),
  getInMemoryConflictDiff: vi.fn(),
  getFileListForRange: vi.fn(),
  convertFileSrc: (p: string) => `asset://localhost/${p}`,
}));
vi.mock("./dataFetcher", () => ({ resetActiveFetches: vi.fn() }));

import { resetActiveFetches } from "./dataFetcher";
import { applyStatePayload, resetFirstRepositoryOpen, useAppStateStore } from "./appStateStore";
import { createEmptyCaches, useDataCacheStore } from "./dataCacheStore";
import { decorateBranch } from "./branchDecoration";
import * as views from "./appStateViews";
import * as hooks from "./appStateHooks";

const branch = (
  id: string,
  isLocal: boolean,
  upstreamId: string | null = null,
  ahead = 0,
  behind = 0,
  remoteName: string | null = null,
  pushRemoteName: string | null = null,
): BranchInfo => ({
  id,
  headOid: "h".repeat(40),
  upstreamId,
  upstreamOid: upstreamId ? "u".repeat(40) : null,
  ahead,
  behind,
  isLocal,
  remoteName,
  pushRemoteName,
});

const viewModel = (over: Partial<ViewModelData> = {}): ViewModelData => ({
  workspace_head: { type: "AttachedBranch", branch_ref: "refs/heads/main", head_oid: "a".repeat(40) },
  available_branches: [branch("refs/heads/main", true, "refs/remotes/origin/main", 1, 0)],
  git_repo_state: { type: "Clean" },
  repository_path: "/repo",
  conflict_metadata_on_disk: null,
  lfs_status: "NotUsed",
  files: [
    {
      path: "Docs/README.md",
      old_path: null,
      change_type: "Modified",
      content_hash: "c",
      conflict_status: { status: "Unconflicted" },
      before_size_bytes: 1,
      after_size_bytes: 2,
      is_submodule: false,
    },
  ],
  has_remotes: true,
  ...over,
});

const repoState = (over: Partial<ViewModelData> = {}, extra: Partial<RepoStatePayload> = {}): RepoStatePayload => ({
  view_model: viewModel(over),
  hydrated_commits: [],
  avatar_map: {},
  ...extra,
});

const meta: OperationMetadata = { op_key: "CherryPick-1", context: { type: "CherryPick" }, is_cancellable: true };
const report = (id: string): LastCompletionReport => ({ id, timestamp: "t", metadata: meta, report: { type: "Success" } });
const payload = (p: Partial<UnifiedStatePayload>): UnifiedStatePayload => ({
  repo_state: null,
  process_state: null,
  app_settings: null,
  app_repo_status: null,
  repository_entries: null,
  ...p,
});
const app = () => useAppStateStore.getState().applicationState!;

beforeEach(() => {
  useAppStateStore.setState({ applicationState: null });
  useDataCacheStore.setState(createEmptyCaches());
  resetFirstRepositoryOpen();
  vi.clearAllMocks();
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

describe("applyStatePayload", () => {
  it("merges a first payload into the default state", () => {
    applyStatePayload(payload({ process_state: { processor_status: "Idle", last_completion_report: null } }));
    expect(app().view_model.git_repo_state).toEqual({ type: "Clean" });
    expect(app().working_directory_status).toBeNull();
    expect(app().app_repo_status).toEqual({ type: "None" });
    expect(app().repository_entries).toEqual([]);
  });

  it("a repository section decorates branches and files and shares the file list", () => {
    applyStatePayload(payload({ repo_state: repoState() }));
    expect(app().view_model.available_branches[0]).toMatchObject({ displayName: "main", remoteName: null });
    expect(app().view_model.available_branches[0]).not.toHaveProperty("upstreamOid");
    expect(app().view_model.files[0].searchText).toBe("docs/readme.md");
    expect(app().working_directory_status).toBe(app().view_model.files);
  });

  it("a payload with only process state leaves the other sections as they were (by identity)", () => {
    applyStatePayload(
      payload({
        repo_state: repoState(),
        app_settings: { authenticated_accounts: [{ host: "gh", username: "me" }] },
        repository_entries: [{ status: "Active", path: "/repo", last_opened: 1 }],
        app_repo_status: { type: "Ready" },
      }),
    );
    const before = app();
    applyStatePayload(payload({ process_state: { processor_status: { Locked: { reason: { Generic: "x" } } }, last_completion_report: report("r1") } }));
    const after = app();
    expect(after).not.toBe(before);
    expect(after.processor_status).toEqual({ Locked: { reason: { Generic: "x" } } });
    expect(after.last_completion_report?.id).toBe("r1");
    expect(after.view_model).toBe(before.view_model);
    expect(after.authenticated_accounts).toBe(before.authenticated_accounts);
    expect(after.repository_entries).toBe(before.repository_entries);
    expect(after.app_repo_status).toBe(before.app_repo_status);
  });

  it.each([
    ["null repository entries keep the previous list", { repository_entries: null }],
    ["an absent app_repo_status keeps the previous one", {}],
  ])("%s", (_l, extra) => {
    applyStatePayload(payload({ repository_entries: [{ status: "Known", path: "/a", last_opened: 5 }], app_repo_status: { type: "Ready" } }));
    applyStatePayload({ process_state: { processor_status: "Idle", last_completion_report: null }, ...extra });
    expect(app().repository_entries).toEqual([{ status: "Known", path: "/a", last_opened: 5 }]);
    expect(app().app_repo_status).toEqual({ type: "Ready" });
  });

  it("process state replaces both status and report together, also with a null report", () => {
    applyStatePayload(payload({ process_state: { processor_status: "Idle", last_completion_report: report("r1") } }));
    applyStatePayload(payload({ process_state: { processor_status: "Idle", last_completion_report: null } }));
    expect(app().last_completion_report).toBeNull();
  });

  it("resets the active fetches once, on the first repository state with a head", () => {
    applyStatePayload(payload({ repo_state: repoState({ workspace_head: null }) }));
    expect(resetActiveFetches).not.toHaveBeenCalled();
    applyStatePayload(payload({ repo_state: repoState() }));
    applyStatePayload(payload({ repo_state: repoState() }));
    expect(resetActiveFetches).toHaveBeenCalledTimes(1);
  });

  it("hands hydrated commits and avatars to the commit cache", () => {
    const c = {
      id: "c".repeat(40),
      title: "t",
      body: null,
      author: { name: "a", email: "a@x" },
      committer: { name: "a", email: "a@x" },
      timestamp: "t",
      parent_oids: [],
      tree_id: "t",
    };
    applyStatePayload(payload({ repo_state: repoState({}, { hydrated_commits: [c], avatar_map: { "a@x": "/av.png" } }) }));
    expect(useDataCacheStore.getState().getCommit(c.id)).toEqual(c);
    expect(useDataCacheStore.getState().getAvatarUrl("a@x")).toBe("asset://localhost//av.png");
  });
});

describe("branch decoration", () => {
  it.each([
    ["remote with slashes", branch("refs/remotes/origin/feature/x", false, null, 0, 0, "origin"), "origin/feature/x", "origin", "origin/feature/x feature/x origin"],
    ["remote whose name has a slash", branch("refs/remotes/team/x/main", false, null, 0, 0, "team/x"), "team/x/main", "team/x", "team/x/main main team/x"],
    ["local with an upstream on another remote", branch("refs/heads/main", true, "refs/remotes/upstream/main", 0, 0, "upstream"), "main", null, "main main main upstream"],
    ["local with an upstream under another folder", branch("refs/heads/main", true, "refs/tracking/A/main", 0, 0, "A"), "main", null, "main main refs/tracking/a/main a"],
    ["local with slashes, no upstream", branch("refs/heads/Feature/Y", true), "Feature/Y", null, "feature/y feature/y"],
    ["remote of no configured remote", branch("refs/remotes/origin/main", false), "origin/main", null, "origin/main origin/main"],
  ])("%s", (_l, b, displayName, remoteName, searchText) => {
    expect(decorateBranch(b)).toMatchObject({ displayName, remoteName, searchText });
  });
});

describe("lock info", () => {
  it.each<[string, ProcessorStatus, string | null]>([
    ["panic", { Locked: { reason: { Panic: { message: "thread died" } } } }, "thread died"],
    ["branch not found", { Locked: { reason: { BranchNotFound: { name: "main" } } } }, "Branch not found: main"],
    ["commit not found", { Locked: { reason: { CommitNotFound: { oid: "abc" } } } }, "Commit not found: abc"],
    ["generic", { Locked: { reason: { Generic: "stuck" } } }, "stuck"],
    ["terminal", { Locked: { reason: { Terminal: "fatal" } } }, "An unknown error occurred."],
    ["a reason that is not an object", { Locked: { reason: "weird" as never } }, "An unknown error occurred."],
    ["idle", "Idle", null],
  ])("%s", (_l, status, description) => {
    const info = views.lockInfo(status);
    expect(info).toEqual(description === null ? null : { title: "System Locked", description });
  });
});

describe("conflicts", () => {
  const cm: ConflictMetadata = {
    ours: { type: "Branch", name: "main", head_oid: "o" },
    theirs: { type: "Commit", oid: "t", title: "x" },
    operation: "cherry-pick",
  };
  const onDisk: ConflictMetadata = { ...cm, operation: "merge" };
  const reason = { current_step: 1, total_steps: 2, commit_being_applied_oid: "c", original_parent_oid: "p", metadata: cm };
  const pausedMem: ProcessorStatus = {
    Paused: { metadata: meta, progress: null, reason: { InMemConflict: { ...reason, changed_files: [] } }, filesystem_changed: false },
  };
  const pausedDisk: ProcessorStatus = {
    Paused: { metadata: meta, progress: null, reason: { InternalDiskConflict: reason }, filesystem_changed: true },
  };

  it("the in-memory view carries the pause's operation metadata", () => {
    expect(views.inMemoryConflict(pausedMem)).toEqual({ ...reason, changed_files: [], metadata: meta });
    expect(views.diskConflict(pausedMem)).toBeNull();
    expect(views.diskConflict(pausedDisk)).toEqual({ ...reason, metadata: meta });
    expect(views.inMemoryConflict("Idle")).toBeNull();
  });

  it.each<[string, ProcessorStatus, string, ConflictMetadata | null]>([
    ["paused in memory", pausedMem, "Merging", cm],
    ["paused on disk", pausedDisk, "Clean", cm],
    ["idle while merging", "Idle", "Merging", onDisk],
    ["idle while rebasing", "Idle", "Rebasing", onDisk],
    ["idle and clean", "Idle", "Clean", null],
    ["idle and locked", "Idle", "Locked", null],
  ])("conflict metadata when %s", (_l, status, repoType, expected) => {
    expect(views.conflictMetadata(status, { type: repoType } as never, onDisk)).toEqual(expected);
  });
});

describe("sync status", () => {
  it.each([
    ["no upstream", branch("refs/heads/x", true, null, 3, 1), "NoUpstream", "origin"],
    ["no upstream, a push remote", branch("refs/heads/x", true, null, 3, 1, null, "up"), "NoUpstream", "up"],
    ["up to date", branch("refs/heads/x", true, "refs/remotes/fork/x", 0, 0, "fork", "fork"), "UpToDate", "fork"],
    ["ahead", branch("refs/heads/x", true, "refs/remotes/origin/x", 2, 0, "origin", "origin"), "Ahead", "origin"],
    ["behind", branch("refs/heads/x", true, "refs/remotes/origin/x", 0, 4, "origin", "origin"), "Behind", "origin"],
    ["diverged", branch("refs/heads/x", true, "refs/remotes/origin/x", 1, 1, "origin", "origin"), "Diverged", "origin"],
    ["a push remote other than the upstream's", branch("refs/heads/x", true, "refs/remotes/origin/x", 1, 0, "origin", "fork"), "Ahead", "fork"],
    ["the remote named by the back end, not by the ref", branch("refs/heads/x", true, "refs/remotes/team/x/main", 1, 0, "team/x", "team/x"), "Ahead", "team/x"],
    ["a tracking ref outside refs/remotes", branch("refs/heads/x", true, "refs/tracking/A/x", 1, 0, "A", "A"), "Ahead", "A"],
    ["upstream that is not a remote ref", branch("refs/heads/x", true, "refs/heads/main"), "UpToDate", "origin"],
  ])("%s", (_l, b, status, remote) => {
    const d = decorateBranch(b);
    expect(views.syncStatus(d)).toEqual({ status, ahead: b.ahead, behind: b.behind, remote_name: remote });
  });
});

describe("read hooks", () => {
  it("a detached head yields ref and name HEAD, no current branch and no sync status", () => {
    applyStatePayload(payload({ repo_state: repoState({ workspace_head: { type: "DetachedHead", head_oid: "d".repeat(40) } }) }));
    const { result } = renderHook(() => ({
      ref: hooks.useCurrentBranchRef(),
      name: hooks.useCurrentBranchName(),
      branch: hooks.useCurrentBranch(),
      sync: hooks.useSyncStatus(),
      oid: hooks.useHeadOid(),
    }));
    expect(result.current).toEqual({ ref: "HEAD", name: "HEAD", branch: null, sync: null, oid: "d".repeat(40) });
  });

  it.each([
    ["a listed branch", "refs/heads/main", "main"],
    ["an unlisted branch", "refs/heads/topic/new", "topic/new"],
  ])("the current branch name for %s", (_l, ref, name) => {
    applyStatePayload(payload({ repo_state: repoState({ workspace_head: { type: "AttachedBranch", branch_ref: ref, head_oid: null } }) }));
    const { result } = renderHook(() => hooks.useCurrentBranchName());
    expect(result.current).toBe(name);
  });

  it("before any state the hooks yield their empty values", () => {
    const { result } = renderHook(() => ({
      busy: hooks.useIsBusy(),
      branches: hooks.useBranches(),
      accounts: hooks.useAuthenticatedAccounts(),
      name: hooks.useCurrentBranchName(),
      remotes: hooks.useHasRemotes(),
      view: hooks.useMainView(),
    }));
    expect(result.current).toEqual({ busy: false, branches: [], accounts: [], name: "", remotes: false, view: { view: "hub" } });
  });

  it.each([
    [{ type: "Ready" }, "workflow"],
    [{ type: "Switching", path: "/x" }, "workflow"],
    [{ type: "InitialOpening", path: "/x" }, "hub"],
    [{ type: "None" }, "hub"],
  ] as const)("app_repo_status %j shows the %s view", (status, view) => {
    applyStatePayload(payload({ app_repo_status: status }));
    const { result } = renderHook(() => hooks.useMainView());
    expect(result.current).toEqual({ view });
  });

  it("derived values keep their identity across unrelated broadcasts and change with their source", () => {
    applyStatePayload(payload({ repo_state: repoState(), process_state: { processor_status: { Locked: { reason: { Generic: "x" } } }, last_completion_report: null } }));
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return { sync: hooks.useSyncStatus(), lock: hooks.useLockInfo(), map: hooks.useBranchMap(), view: hooks.useMainView() };
    });
    const first = result.current;
    const rendersBefore = renders;
    act(() => applyStatePayload(payload({ app_settings: { authenticated_accounts: [] } })));
    expect(renders).toBe(rendersBefore);
    expect(result.current.sync).toBe(first.sync);
    expect(result.current.lock).toBe(first.lock);
    expect(result.current.map).toBe(first.map);
    act(() => applyStatePayload(payload({ repo_state: repoState() })));
    expect(result.current.map).not.toBe(first.map);
    expect(result.current.sync).toEqual(first.sync);
    expect(result.current.lock).toBe(first.lock);
  });

  it("useIsBusy follows the processor status", () => {
    const { result } = renderHook(() => hooks.useIsBusy());
    act(() => applyStatePayload(payload({ process_state: { processor_status: { Busy: { metadata: meta, progress: null } }, last_completion_report: null } })));
    expect(result.current).toBe(true);
    act(() => applyStatePayload(payload({ process_state: { processor_status: "Idle", last_completion_report: null } })));
    expect(result.current).toBe(false);
  });
});
