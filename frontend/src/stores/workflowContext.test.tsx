import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { CachedCommit, ProcessorStatus } from "@/types/contracts";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { branchInfo, oid, readyPayload } from "@/test-utils/statePayloads";
import { applyStatePayload } from "./appStateStore";
import { useDataCacheStore } from "./dataCacheStore";
import { BranchReconciler, pickDefaultReferenceBranch, Reconciler, useDiffEviction, useInternalDiskConflictSync } from "./reconcilers";
import { useUiStore } from "./uiStore";
import { computeDiffTarget, workflowContextOf } from "./workflowContext";
import { useSelectedFiles, useWorkflowContext } from "./workflowHooks";
import { uncommittedDiffKey, historicalDiffKey } from "./cacheKeys";
import { resetReachability } from "./reachability";
import { installFakeHost, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { historyPage } from "@/components/history/tests/fixtures";

const REPO = "/work/repos/demo";


const commit = (id: string, parents: string[], minute: number, title = `commit ${id}`): CachedCommit => ({
  id,
  title,
  body: null,
  author: { name: "A", email: "a@x" },
  committer: { name: "A", email: "a@x" },
  timestamp: `2024-01-01T00:${String(minute).padStart(2, "0")}:00Z`,
  parent_oids: parents,
  tree_id: "t",
});

// root <- a <- b <- c (a line), and x, y unrelated to it.
const root = commit("root", [], 0);
const a = commit("a", ["root"], 1);
const b = commit("b", ["a"], 2);
const c = commit("c", ["b"], 3);
const x = commit("x", ["q"], 5);
const y = commit("y", ["r"], 4);
const all = new Map([root, a, b, c, x, y].map((k) => [k.id, k]));

beforeEach(() => {
  resetStores();
  muteConsole("log", "debug", "warn");
});
afterEach(() => vi.restoreAllMocks());

describe("diff target of a commit selection", () => {
  it.each([
    ["one commit", ["b"], [], { type: "historical", baseOid: "a", tipOid: "b", view: { mode: "single_commit_inspection", commitOid: "b" } }],
    ["a root commit", ["root"], [], { type: "historical", baseOid: null, tipOid: "root", view: { mode: "single_commit_inspection", commitOid: "root" } }],
    ["a line in any order", ["b", "c", "a"], [], { type: "historical", baseOid: "root", tipOid: "c", view: { mode: "range_inspection", startCommitOid: "a", endCommitOid: "c", count: 3 } }],
    ["a line child first", ["c", "b", "a"], [], { type: "historical", baseOid: "root", tipOid: "c", view: { mode: "range_inspection", startCommitOid: "a", endCommitOid: "c", count: 3 } }],
    ["a line down to the root", [], ["root", "a"], { type: "historical", baseOid: null, tipOid: "a", view: { mode: "range_inspection", startCommitOid: "root", endCommitOid: "a", count: 2 } }],
    ["two unrelated, older is the base", ["x", "y"], [], { type: "historical", baseOid: "y", tipOid: "x", view: { mode: "comparison" } }],
    ["two with a gap between them", ["a", "c"], [], { type: "historical", baseOid: "a", tipOid: "c", view: { mode: "comparison" } }],
    ["three unrelated", ["x", "y", "a"], [], { type: "unsupported" }],
    ["one per pane", ["c"], ["y"], { type: "historical", baseOid: "c", tipOid: "y", view: { mode: "comparison" } }],
    ["two and one", ["a", "b"], ["y"], { type: "unsupported" }],
    ["one not cached", ["b", "zz"], [], { type: "unsupported" }],
    ["one per pane, one not cached", ["b"], ["zz"], { type: "unsupported" }],
  ])("%s", (_name, ws, ref, expected) => {
    expect(computeDiffTarget(ws as string[], ref as string[], all)).toEqual(expected);
  });

  it("equal times: the first argument is the base", () => {
    const p = commit("p", ["u"], 7);
    const q = commit("q2", ["v"], 7);
    const m = new Map([p, q].map((k) => [k.id, k]));
    expect(computeDiffTarget(["q2"], ["p"], m)).toMatchObject({ baseOid: "q2", tipOid: "p" });
  });
});

describe("workflow context", () => {
  const base = { specialSelection: null, conflictOperationKey: null, selection: { workspace: [], reference: [] }, splitCommitIntent: null } as const;
  const lookup = (id: string) => all.get(id);
  it.each([
    ["uncommitted wins", { ...base, specialSelection: "uncommitted", selection: { workspace: ["a"], reference: [] } }, { type: "workspace" }],
    ["in-memory conflict", { ...base, specialSelection: "in_memory_conflict", conflictOperationKey: "op1" }, { type: "in_memory_conflict", opKey: "op1" }],
    ["in-memory conflict without key", { ...base, specialSelection: "in_memory_conflict" }, { type: "in_memory_conflict", opKey: "" }],
    ["split intent", { ...base, selection: { workspace: [], reference: ["b"] }, splitCommitIntent: { commit: b } }, { type: "split_or_reword_commit", commitOid: "b", parentOid: "a" }],
    ["split intent of another commit", { ...base, selection: { workspace: ["c"], reference: [] }, splitCommitIntent: { commit: b } }, { type: "historical", baseOid: "b", tipOid: "c", view: { mode: "single_commit_inspection", commitOid: "c" } }],
    ["nothing selected", base, { type: "workspace" }],
  ])("%s", (_name, inputs, expected) => {
    expect(workflowContextOf(inputs as never, lookup)).toEqual(expected);
  });

  it("is unsupported until a selected commit is loaded, and stays the same object while unchanged", () => {
    const { result, rerender } = renderHook(() => useWorkflowContext());
    act(() => useUiStore.getState().selectCommits("workspace", ["b"]));
    expect(result.current).toEqual({ type: "unsupported" });
    act(() => useDataCacheStore.getState().ingestCommitData([a, b], {}));
    const first = result.current;
    expect(first).toMatchObject({ type: "historical", tipOid: "b" });
    act(() => useDataCacheStore.getState().ingestCommitData([c], {}));
    rerender();
    expect(result.current).toBe(first);
  });

  it("selected files follow the context", () => {
    useDataCacheStore.getState().ingestCommitData([a, b], {});
    useUiStore.getState().updateWorkspaceFileSelection({ activeFile: "w", selectedFiles: new Set(["w"]) });
    const { result } = renderHook(() => useSelectedFiles());
    expect([...result.current]).toEqual(["w"]);
    act(() => useUiStore.getState().selectCommits("workspace", ["b"]));
    expect([...result.current]).toEqual([]);
    act(() => useUiStore.getState().updateHistoricalFileSelection({ activeFile: "h", selectedFiles: new Set(["h"]) }));
    expect([...result.current]).toEqual(["h"]);
    act(() => useUiStore.getState().selectCommits("workspace", ["x", "y", "a"]));
    expect([...result.current]).toEqual([]);
  });
});

describe("reference-branch reconciler", () => {
  it.each([
    [["main", "master", "dev"], "main", "master"],
    [["dev", "main"], "dev", "main"],
    [["main", "feature"], "main", "feature"],
    [["main"], "main", "main"],
    [["master", "x"], "master", "x"],
    [["a", "b"], "", "a"],
  ])("among %j with %s checked out picks %s", (names, current, expected) => {
    expect(pickDefaultReferenceBranch(names, current)).toBe(expected);
  });

  // A clone of a project with many remote branches: the first name among them (origin/bisect)
  // tells a newcomer nothing; the upstream is what the branch is measured against.
  it("opens on the current branch's upstream when it is listed, else chooses by name", () => {
    const tracked = { ...branchInfo("refs/heads/master"), upstreamId: "refs/remotes/origin/master", upstreamOid: oid("a") };
    const remotes = ["bisect", "maint", "master", "next"].map((n) => branchInfo(`refs/remotes/origin/${n}`, oid("a"), false));
    applyStatePayload(readyPayload({
      workspace_head: { type: "AttachedBranch", branch_ref: "refs/heads/master", head_oid: oid("a") },
      available_branches: [tracked, ...remotes],
    }));
    renderHook(() => BranchReconciler());
    expect(useUiStore.getState().selectedReferenceBranchId).toBe("refs/remotes/origin/master");
    expect(console.debug).toHaveBeenCalledWith(
      '[BranchReconciler] Setting smart default branch: "origin/master" (the current branch\'s upstream)');
    // An upstream that is not listed (never fetched): chosen by name, as before.
    act(() => applyStatePayload(readyPayload({
      workspace_head: { type: "AttachedBranch", branch_ref: "refs/heads/master", head_oid: oid("a") },
      available_branches: [{ ...tracked, upstreamId: "refs/remotes/origin/gone" }, ...remotes],
    })));
    act(() => useUiStore.getState().setSelectedReferenceBranchId(null));
    expect(useUiStore.getState().selectedReferenceBranchId).toBe("refs/remotes/origin/bisect");
  });

  it("chooses a default, then clears a chosen branch that disappears", () => {
    applyStatePayload(readyPayload({ available_branches: [branchInfo("refs/heads/main"), branchInfo("refs/heads/master")] }));
    renderHook(() => BranchReconciler());
    expect(useUiStore.getState().selectedReferenceBranchId).toBe("refs/heads/master");
    act(() => applyStatePayload(readyPayload({ available_branches: [branchInfo("refs/heads/main"), branchInfo("refs/remotes/origin/main")] })));
    // The orphan is cleared first; the next run picks a new default.
    expect(useUiStore.getState().selectedReferenceBranchId).toBe("refs/remotes/origin/main");
    expect(console.debug).toHaveBeenCalledWith('[BranchReconciler] Clearing orphaned selection: "master" (no longer available)');
  });
});

describe("selection reconciler", () => {
  const head = oid("a");
  const setHistory = (ids: string[], isComplete: boolean) =>
    act(() => useDataCacheStore.getState().setHistory(REPO, head, { commitIds: ids, nextPageToken: isComplete ? null : "t", isComplete }));

  let host: FakeHost;
  beforeEach(() => {
    applyStatePayload(readyPayload());
    useDataCacheStore.getState().ingestCommitData([root, a, b, c, x, y], {});
    resetReachability();
    // Commits the cache lacks are asked for; these are unknown to the back end too.
    host = installFakeHost({ get_commit_details: () => ({ commits: [], avatar_map: {} }) });
  });
  afterEach(() => removeFakeHost());

  it("keeps ids a first page lacks; prunes them against a whole history, keeping the rest", () => {
    const renders = { count: 0 };
    renderHook(() => {
      renders.count += 1;
      Reconciler();
    });
    act(() => useUiStore.getState().selectCommits("workspace", ["b", "c", "zz"]));
    setHistory(["c", "b"], false);
    expect(useUiStore.getState().selection.workspace).toEqual(["b", "c", "zz"]);
    setHistory(["c", "b", "a"], true);
    expect(useUiStore.getState().selection.workspace).toEqual(["b", "c"]);
    expect(console.log).toHaveBeenCalledWith("[Reconciler] Workspace: Pruning 1 stale commits.");
    // Settled: another history update with nothing to drop leaves the same array.
    const kept = useUiStore.getState().selection.workspace;
    setHistory(["c", "b", "a", "root"], true);
    expect(useUiStore.getState().selection.workspace).toBe(kept);
    expect(renders.count).toBeLessThan(20);
  });

  it("keeps the other pane's commit when one pane is pruned, so a comparison survives", () => {
    renderHook(() => Reconciler());
    act(() => {
      useUiStore.getState().selectCommits("reference", ["y"]);
      useUiStore.getState().selectCommits("workspace", ["c", "gone"], true);
    });
    setHistory(["c", "b"], true);
    expect(useUiStore.getState().selection).toEqual({ workspace: ["c"], reference: ["y"] });
  });

  it("selects the working directory when nothing is left in either pane", () => {
    renderHook(() => Reconciler());
    act(() => useUiStore.getState().selectCommits("workspace", ["gone"]));
    setHistory(["c"], true);
    expect(useUiStore.getState().specialSelection).toBe("uncommitted");
    expect(useUiStore.getState().selection).toEqual({ workspace: [], reference: [] });
  });

  describe("on a history loaded in part", () => {
    // The back end's answer to "the page after this commit": a commit still in the history has
    // one (or the walk ends with it); a rewritten one is never met.
    it.each([
      ["rewritten away (never met): the working directory", historyPage([], null), { workspace: [] as string[], reference: [] as string[] }, "uncommitted"],
      ["still further down: kept", historyPage(["a"], "a"), { workspace: ["b"], reference: [] }, null],
      ["met just before the end: kept", historyPage(["root"], null), { workspace: ["b"], reference: [] }, null],
    ] as const)("a selected commit the loaded part lacks, %s", async (_label, answer, selection, special) => {
      host.answers.get_commit_history_page = () => answer;
      renderHook(() => Reconciler());
      act(() => useUiStore.getState().selectCommits("workspace", ["b"]));
      setHistory(["c2", "c1"], false);
      await act(async () => {
        await vi.waitFor(() => expect(host.callsOf("get_commit_history_page")).toHaveLength(1));
        await new Promise((r) => setTimeout(r, 0));
      });
      expect(host.callsOf("get_commit_history_page")).toEqual([{ startCommitOid: head, pageSize: 1, pageToken: "b" }]);
      expect(useUiStore.getState().selection).toEqual(selection);
      expect(useUiStore.getState().specialSelection).toBe(special);
      // Asked once per head and commit, however often the loaded part grows.
      setHistory(["c2", "c1", "c0"], false);
      await act(async () => new Promise((r) => setTimeout(r, 0)));
      expect(host.callsOf("get_commit_history_page")).toHaveLength(1);
    });

    // After a rewrite far down a long history the old commit's row is no longer drawn, and the
    // new history read since can push it out of the commit cache.
    it("a selected commit pushed out of the commit cache and rewritten away: its parents are read, and it goes", async () => {
      host.answers.get_commit_history_page = () => historyPage([], null);
      host.answers.get_commit_details = (args) => ({ commits: (args.ids as string[]).map((id) => commit(id, ["p"], 9)), avatar_map: {} });
      renderHook(() => Reconciler());
      act(() => useUiStore.getState().selectCommits("workspace", ["old"]));
      setHistory(["c2", "c1"], false);
      await vi.waitFor(() => expect(useUiStore.getState().specialSelection).toBe("uncommitted"));
      expect(useUiStore.getState().selection.workspace).toEqual([]);
    });

    it("a selected commit still in the history is kept in the commit cache while a long history is read, and read again when pushed out", async () => {
      host.answers.get_commit_history_page = () => historyPage(["a"], "a");
      host.answers.get_commit_details = (args) => ({ commits: (args.ids as string[]).map((id) => all.get(id)!), avatar_map: {} });
      const { result } = renderHook(() => {
        Reconciler();
        return useWorkflowContext();
      });
      act(() => useUiStore.getState().selectCommits("workspace", ["b"]));
      setHistory(["c2", "c1"], false);
      const shown = { type: "historical", tipOid: "b" };
      expect(result.current).toMatchObject(shown);
      // Pages of a long history, each smaller than the cache: the selected commit stays.
      const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => commit(`n${from + i}`, [`n${from + i + 1}`], 9));
      const capacity = useDataCacheStore.getState().commits.capacity;
      for (let i = 0; i < 3; i++) act(() => useDataCacheStore.getState().ingestCommitData(page(i * 500, 500), {}));
      expect(result.current).toMatchObject(shown);
      expect(host.callsOf("get_commit_details")).toEqual([]);
      // More than the cache holds at once: it is pushed out, asked for and shown again.
      act(() => useDataCacheStore.getState().ingestCommitData(page(10000, capacity), {}));
      await vi.waitFor(() => expect(result.current).toMatchObject(shown));
      expect(host.callsOf("get_commit_details")).toEqual([{ ids: ["b"] }]);
      expect(useUiStore.getState().selection.workspace).toEqual(["b"]);
    });

    it("a selection larger than half the commit cache is not kept in it: nothing is asked for", async () => {
      host.answers.get_commit_history_page = () => historyPage(["a"], "a");
      renderHook(() => Reconciler());
      const many = Array.from({ length: useDataCacheStore.getState().commits.capacity / 2 + 1 }, (_, i) => `m${i}`);
      act(() => useUiStore.getState().selectCommits("workspace", many));
      // A "nothing happens" pause: a late request could only slip past it, never fail the test.
      await act(async () => new Promise((r) => setTimeout(r, 0)));
      expect(host.callsOf("get_commit_details")).toEqual([]);
      act(() => useUiStore.getState().selectCommits("workspace", many.slice(0, 2)));
      await vi.waitFor(() => expect(host.callsOf("get_commit_details")).toEqual([{ ids: ["m0", "m1"] }]));
    });

    it("a root commit the loaded part lacks stays selected: the back end's answer leaves it in doubt", async () => {
      host.answers.get_commit_history_page = () => historyPage([], null);
      renderHook(() => Reconciler());
      act(() => useUiStore.getState().selectCommits("workspace", ["root"]));
      setHistory(["c2", "c1"], false);
      await act(async () => {
        await vi.waitFor(() => expect(host.callsOf("get_commit_history_page")).toHaveLength(1));
        await new Promise((r) => setTimeout(r, 0));
      });
      expect(useUiStore.getState().selection.workspace).toEqual(["root"]);
    });
  });
});

describe("disk-conflict synchroniser", () => {
  const paused = (commitOid: string): ProcessorStatus => ({
    Paused: {
      metadata: { op_key: "k", context: { type: "CherryPick" }, is_cancellable: true },
      progress: null,
      filesystem_changed: true,
      reason: {
        InternalDiskConflict: {
          current_step: 1,
          total_steps: 2,
          commit_being_applied_oid: commitOid,
          original_parent_oid: "p",
          metadata: { ours: { type: "Commit", oid: "o", title: "t" }, theirs: { type: "Commit", oid: "o", title: "t" }, operation: "cherry-pick" },
        },
      },
    },
  });
  const setProcessor = (status: ProcessorStatus) =>
    act(() => applyStatePayload({ process_state: { processor_status: status, last_completion_report: null } }));

  it("fills the message from the cached commit, and cleans up when the pause ends", () => {
    applyStatePayload(readyPayload());
    useDataCacheStore.getState().ingestCommitData([{ ...b, body: "the body" }], {});
    renderHook(() => useInternalDiskConflictSync());
    act(() => useUiStore.getState().selectCommits("workspace", ["c"]));
    act(() => useUiStore.getState().setConflictResolutionStrategy("f", "ours"));
    setProcessor(paused("b"));
    expect(useUiStore.getState().workspaceCommitMessage).toEqual({ title: "commit b", description: "the body" });
    expect(useUiStore.getState().specialSelection).toBe("uncommitted");
    setProcessor("Idle");
    expect(useUiStore.getState().workspaceCommitMessage).toEqual({ title: "", description: "" });
    expect(useUiStore.getState().conflictResolutionStrategies.size).toBe(0);
  });

  it("falls back to the operation's noun for a commit that is not cached", () => {
    applyStatePayload(readyPayload());
    renderHook(() => useInternalDiskConflictSync());
    setProcessor(paused("nope"));
    expect(useUiStore.getState().workspaceCommitMessage.title).toBe("Resolve conflicts from Cherry-pick");
  });
});

describe("diff eviction", () => {
  it("drops working-directory diffs of paths that left the list, keeping diffs between commits", () => {
    const file = (path: string) => ({ path, old_path: null, change_type: "Modified" as const, content_hash: "h", conflict_status: { status: "Unconflicted" as const }, before_size_bytes: 1, after_size_bytes: 1, is_submodule: false });
    applyStatePayload(readyPayload({ files: [file("a.txt"), file("b.txt")] }));
    const cache = useDataCacheStore.getState();
    cache.setStreamableDiffLoading(uncommittedDiffKey(REPO, oid("a"), "a.txt", "h"));
    cache.setStreamableDiffLoading(uncommittedDiffKey(REPO, oid("a"), "b.txt", "h"));
    cache.setStreamableDiffLoading(historicalDiffKey(REPO, "p", "q", "a.txt"));
    renderHook(() => useDiffEviction());
    act(() => applyStatePayload(readyPayload({ files: [file("b.txt")] })));
    const keys = useDataCacheStore.getState().streamableDiffs.keys();
    expect(keys).not.toContain(uncommittedDiffKey(REPO, oid("a"), "a.txt", "h"));
    expect(keys).toContain(uncommittedDiffKey(REPO, oid("a"), "b.txt", "h"));
    expect(keys).toContain(historicalDiffKey(REPO, "p", "q", "a.txt"));
  });
});

describe("another repository", () => {
  it("forgets selections, staging, conflict strategies, split intent, drafts and the dirty-workspace guard", () => {
    applyStatePayload(readyPayload({ repository_path: "/r/one" }));
    const ui = useUiStore.getState();
    ui.setNewWorkspaceFileList([{ path: "same.txt", old_path: null, change_type: "Modified", content_hash: "h", conflict_status: { status: "Unconflicted" }, before_size_bytes: 1, after_size_bytes: 1, is_submodule: false }]);
    ui.setFilesStagingState(["same.txt"], "Stage");
    ui.setConflictResolutionStrategy("same.txt", "theirs");
    ui.startCommitSplit(b, "workspace");
    ui.updateWorkspaceCommitMessage({ title: "draft" });
    ui.setDirtyWorkspaceContext({ intendedAction: "switch", payload: null });
    ui.setSelectedReferenceBranchId("refs/heads/main");
    ui.setActivePanel("options");

    applyStatePayload(readyPayload({ repository_path: "/r/one/" })); // the same repository
    expect(useUiStore.getState().stagedFiles.has("same.txt")).toBe(true);

    applyStatePayload(readyPayload({ repository_path: "/r/two" }));
    const s = useUiStore.getState();
    expect(s.stagedFiles.size).toBe(0);
    expect(s.stagingStateByFile.size).toBe(0);
    expect(s.conflictResolutionStrategies.size).toBe(0);
    expect(s.splitCommitIntent).toBeNull();
    expect(s.selection).toEqual({ workspace: [], reference: [] });
    expect(s.specialSelection).toBe("uncommitted");
    expect(s.workspaceCommitMessage.title).toBe("");
    expect(s.dirtyWorkspaceContext).toBeNull();
    expect(s.selectedReferenceBranchId).toBeNull();
    expect(s.activePanel).toBe("options");
  });
});
