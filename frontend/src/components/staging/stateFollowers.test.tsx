// What the page keeps between broadcasts, followed through the real state hooks: what a commit's
// report settles, and what a repository switch or a commit leaves on screen.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, renderHook } from "@testing-library/react";
import { StateFollowers } from "@/App";
import { installFakeHost, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { oid, readyPayload } from "@/test-utils/statePayloads";
import { applyStatePayload } from "@/stores/appStateStore";
import { uncommittedDiffKey, rangeFileListKey } from "@/stores/cacheKeys";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useStagingBasisStore } from "@/stores/stagingBasis";
import { useUiStore } from "@/stores/uiStore";
import type { HistoricalContext } from "@/stores/workflowContext";
import { useDiffPresentation } from "@/diff/viewer/useDiffPresentation";
import type { ChangedFile, LastCompletionReport, ViewModelData } from "@/types/contracts";
import { submitCommit } from "./commit";
import { expectCompletion, resetPendingCompletions } from "./pendingCompletion";
import { useWorkflowPaneViewModel } from "./paneViewModel";

const META = { sorted_change_blocks: [{ start_canonical_index: 0, length: 4 }], total_additions: 2, total_deletions: 2 };
const REPO_A = "/work/repos/a";
const REPO_B = "/work/repos/b";
const ui = () => useUiStore.getState();
const resets = () => ui().notifications.filter((n) => n.message.includes("was reset"));

const file = (path: string, hash: string | null): ChangedFile => ({
  path,
  old_path: null,
  change_type: "Modified",
  content_hash: hash,
  conflict_status: { status: "Unconflicted" },
  before_size_bytes: 1,
  after_size_bytes: 2,
  is_submodule: false,
});

const headAt = (head: string): Partial<ViewModelData> => ({
  workspace_head: { type: "AttachedBranch", branch_ref: "refs/heads/main", head_oid: head },
});

/** One broadcast: the repository's state and, when given, the processor's last report. */
function broadcast(view: Partial<ViewModelData>, report: LastCompletionReport | null = null, withRepo = true) {
  const payload = readyPayload(view);
  payload.process_state!.last_completion_report = report;
  if (!withRepo) payload.repo_state = null;
  act(() => applyStatePayload(payload));
}

const commitReport = (id: string, outcome: "Success" | "Failure"): LastCompletionReport => ({
  id,
  timestamp: "2026-01-01T00:00:00Z",
  metadata: { op_key: "k", context: { type: "StageAndCommit" }, is_cancellable: false },
  report: outcome === "Success" ? { type: "Success" } : { type: "Failure", failure: { Generic: "nope" } },
});

let host: FakeHost;
beforeEach(() => {
  resetStores();
  resetPendingCompletions();
  useStagingBasisStore.setState({ basisByPath: new Map() });
  host = installFakeHost({ stage_and_commit: () => null, get_workspace_diff: () => new Promise(() => {}) });
  muteConsole("log", "debug", "warn", "error");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe("a partial commit's report", () => {
  /** notes.txt with lines chosen on HEAD a, and a commit of them sent. */
  async function commitChosenLines() {
    render(<StateFollowers />);
    broadcast({ ...headAt(oid("a")), repository_path: REPO_A, files: [file("notes.txt", "h1")] });
    ui().setLineStagingState("notes.txt", 1, "Stage", META);
    useStagingBasisStore.getState().record("notes.txt", { headOid: oid("a"), contentHash: "h1" });
    expect(await submitCommit("Part", "", [file("notes.txt", "h1")])).toBe(true);
  }
  // The commit moved HEAD; the rest of notes.txt is still uncommitted with the same content.
  const afterCommit = { ...headAt(oid("b")), repository_path: REPO_A, files: [file("notes.txt", "h1")] };

  it.each([
    ["in the same broadcast as the new HEAD", false],
    ["after the broadcast of the new HEAD", true],
  ])("that arrives %s clears the choices without a reset notice", async (_when, stateFirst) => {
    await commitChosenLines();
    if (stateFirst) broadcast(afterCommit);
    broadcast(afterCommit, commitReport("r1", "Success"));
    expect(resets()).toEqual([]);
    expect(ui().partiallyStagedFiles.size).toBe(0);
    expect(ui().notifications.map((n) => n.message)).toContain("Commit completed successfully");
  });

  it("that is a failure keeps the choices until HEAD has moved under them, then resets them with the notice", async () => {
    await commitChosenLines();
    broadcast(afterCommit);
    expect(resets()).toEqual([]); // still waiting for the report
    broadcast(afterCommit, commitReport("r1", "Failure"));
    expect(resets().map((n) => n.message)).toEqual(["The line selection in notes.txt was reset because the file or HEAD changed"]);
    expect(ui().partiallyStagedFiles.size).toBe(0);
  });
});

describe("a repository switch", () => {
  it("leaves no pending commit of the old repository to clear the new one's message", () => {
    render(<StateFollowers />);
    broadcast({ repository_path: REPO_A });
    expectCompletion("StageAndCommit");
    broadcast({ repository_path: REPO_B });
    act(() => ui().updateWorkspaceCommitMessage({ title: "Work in B" }));
    // B's processor reports a commit that this page never asked for in B.
    broadcast({ repository_path: REPO_B }, commitReport("b1", "Success"), false);
    expect(ui().workspaceCommitMessage.title).toBe("Work in B");
  });

  it("takes the old repository's diff off the diff pane", () => {
    // Two clones of one project: notes.txt is changed in both, differently.
    const shown = renderHook(() => useDiffPresentation());
    render(<StateFollowers />);
    const keyA = uncommittedDiffKey(REPO_A, oid("a"), "notes.txt", "hA");
    act(() => useDataCacheStore.getState().setCompleteStreamableDiff(keyA, { view_type: "Binary" }));
    broadcast({ ...headAt(oid("a")), repository_path: REPO_A, files: [file("notes.txt", "hA")] });
    expect(shown.result.current.dataToRender).toMatchObject({ viewType: "Diff", filePath: "notes.txt" });
    broadcast({ ...headAt(oid("a")), repository_path: REPO_B, files: [file("notes.txt", "hB")] });
    expect(shown.result.current).toMatchObject({ presentationState: "SHOWING_LIVE", dataToRender: { viewType: "LoadingSpinner" } });
  });

  it("takes the old repository's file list off the staging pane", () => {
    const context: HistoricalContext = {
      type: "historical",
      baseOid: oid("1"),
      tipOid: oid("2"),
      view: { mode: "single_commit_inspection", commitOid: oid("2") },
    };
    host.answers.get_file_list_for_range = () => new Promise(() => {});
    broadcast({ repository_path: REPO_A });
    act(() => useDataCacheStore.getState().addFileList(rangeFileListKey(REPO_A, oid("1"), oid("2")), [file("from-a.txt", "x")]));
    const pane = renderHook(({ c }) => useWorkflowPaneViewModel(c), { initialProps: { c: context as HistoricalContext } });
    expect(pane.result.current.dataToRender.fileList.map((f) => f.path)).toEqual(["from-a.txt"]);
    // Another commit is chosen; while its list loads, the repository is switched.
    pane.rerender({ c: { ...context, baseOid: oid("3"), tipOid: oid("4") } });
    expect(pane.result.current.dataToRender.fileList.map((f) => f.path)).toEqual(["from-a.txt"]);
    broadcast({ repository_path: REPO_B });
    expect(pane.result.current.presentationState).toBe("SHOWING_STALE");
    expect(pane.result.current.dataToRender.fileList).toEqual([]);
  });
});

describe("after a commit the diff pane", () => {
  it("drops the diff of a file the commit took whole", () => {
    render(<StateFollowers />);
    const shown = renderHook(() => useDiffPresentation());
    const key = uncommittedDiffKey(REPO_A, oid("a"), "notes.txt", "h1");
    act(() => useDataCacheStore.getState().setCompleteStreamableDiff(key, { view_type: "Binary" }));
    broadcast({ ...headAt(oid("a")), repository_path: REPO_A, files: [file("notes.txt", "h1")] });
    expect(shown.result.current.dataToRender).toMatchObject({ viewType: "Diff", filePath: "notes.txt" });
    broadcast({ ...headAt(oid("b")), repository_path: REPO_A, files: [] });
    expect(shown.result.current).toMatchObject({
      presentationState: "SHOWING_LIVE",
      dataToRender: { viewType: "EmptyPlaceholder", message: "Select a file to view its diff." },
    });
  });

  it("asks the diff of what is left of a partly committed file, showing the old one dimmed until it comes", () => {
    render(<StateFollowers />);
    const shown = renderHook(() => useDiffPresentation());
    act(() => useDataCacheStore.getState().setCompleteStreamableDiff(uncommittedDiffKey(REPO_A, oid("a"), "notes.txt", "h1"), { view_type: "Binary" }));
    broadcast({ ...headAt(oid("a")), repository_path: REPO_A, files: [file("notes.txt", "h1")] });
    broadcast({ ...headAt(oid("b")), repository_path: REPO_A, files: [file("notes.txt", "h1")] });
    expect(shown.result.current.presentationState).toBe("SHOWING_STALE");
    expect(host.callsOf("get_workspace_diff").at(-1)).toEqual({ headOid: oid("b"), filePath: "notes.txt" });
    act(() => useDataCacheStore.getState().setCompleteStreamableDiff(uncommittedDiffKey(REPO_A, oid("b"), "notes.txt", "h1"), { view_type: "Binary" }));
    expect(shown.result.current).toMatchObject({ presentationState: "SHOWING_LIVE", dataToRender: { viewType: "Diff" } });
  });

  it("drops the diff of a file whose content hash is gone", () => {
    render(<StateFollowers />);
    const shown = renderHook(() => useDiffPresentation());
    act(() => useDataCacheStore.getState().setCompleteStreamableDiff(uncommittedDiffKey(REPO_A, oid("a"), "notes.txt", "h1"), { view_type: "Binary" }));
    broadcast({ ...headAt(oid("a")), repository_path: REPO_A, files: [file("notes.txt", "h1")] });
    broadcast({ ...headAt(oid("a")), repository_path: REPO_A, files: [file("notes.txt", null)] });
    expect(shown.result.current.presentationState).toBe("SHOWING_LIVE");
  });
});
