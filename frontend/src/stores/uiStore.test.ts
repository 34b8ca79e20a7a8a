import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CachedCommit, ChangedFile } from "@/types/contracts";
import { initialUiState, useUiStore, type Pane } from "./uiStore";
import type { FileStagingState, StagingMetadata } from "./staging";

const ui = () => useUiStore.getState();

// Blocks: [2..4] (3 lines) and [10..11] (2 lines); 5 changed lines in total.
const META: StagingMetadata = {
  sorted_change_blocks: [
    { start_canonical_index: 2, length: 3 },
    { start_canonical_index: 10, length: 2 },
  ],
  total_additions: 3,
  total_deletions: 2,
};

const file = (path: string, conflicted = false): ChangedFile => ({
  path,
  old_path: null,
  change_type: "Modified",
  content_hash: "h",
  conflict_status: conflicted
    ? {
        status: "Conflicted",
        conflict_type: "ModifyModify",
        content_type: { type: "Text", marker_count: 1 },
        ours_size_bytes: 1,
        theirs_size_bytes: 1,
        ancestor_size_bytes: 1,
      }
    : { status: "Unconflicted" },
  before_size_bytes: 1,
  after_size_bytes: 1,
  is_submodule: false,
});

const commit = (id: string, title = "Fix bug", body: string | null = "details"): CachedCommit => ({
  id,
  title,
  body,
  author: { name: "a", email: "a@x" },
  committer: { name: "a", email: "a@x" },
  timestamp: "2024-01-01T00:00:00Z",
  parent_oids: [],
  tree_id: "t",
});

const partial = (lines: number[], counts: [number, number][]): FileStagingState => ({
  state: "PartiallyStaged",
  stagedLines: new Set(lines),
  stagedLineCountsByBlock: new Map(counts),
});

const stateOf = (path: string) => ui().stagingStateByFile.get(path);
/** A state with its staged lines as a sorted list: how the set stores them is its own affair. */
const plain = (st: FileStagingState | undefined) =>
  st?.state === "PartiallyStaged" ? { ...st, stagedLines: [...st.stagedLines].sort((a, b) => a - b) } : st;

beforeEach(() => {
  useUiStore.setState(initialUiState());
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function seed(path: string, state: FileStagingState) {
  ui().setNewWorkspaceFileList([file(path)]);
  useUiStore.setState((s) => {
    const m = new Map(s.stagingStateByFile).set(path, state);
    return {
      stagingStateByFile: m,
      stagedFiles: new Set(state.state === "Staged" ? [path] : []),
      partiallyStagedFiles: new Set(state.state === "PartiallyStaged" ? [path] : []),
    };
  });
}

describe("line staging", () => {
  it.each<[string, FileStagingState, number, string, FileStagingState]>([
    ["unstaging one line of a Staged file keeps every other line", { state: "Staged" }, 3, "Unstage", partial([2, 4, 10, 11], [[0, 2], [1, 2]])],
    ["staging the last missing line makes it Staged", partial([2, 3, 4, 10], [[0, 3], [1, 1]]), 11, "Stage", { state: "Staged" }],
    ["unstaging the only staged line makes it Unstaged", partial([10], [[1, 1]]), 10, "Unstage", { state: "Unstaged" }],
    ["staging one line of an Unstaged file", { state: "Unstaged" }, 11, "Stage", partial([11], [[1, 1]])],
    ["staging an already staged line changes no count", partial([2], [[0, 1]]), 2, "Stage", partial([2], [[0, 1]])],
    ["any action other than Stage unstages", partial([2, 3], [[0, 2]]), 3, "Whatever", partial([2], [[0, 1]])],
  ])("%s", (_l, start, index, action, expected) => {
    seed("f", start);
    ui().setLineStagingState("f", index, action, META);
    expect(plain(stateOf("f"))).toEqual(plain(expected));
    expect(ui().stagedFiles.has("f")).toBe(expected.state === "Staged");
    expect(ui().partiallyStagedFiles.has("f")).toBe(expected.state === "PartiallyStaged");
  });

  it.each<[string, FileStagingState, number[], string]>([
    ["a drag across both blocks and the gap between them", { state: "Staged" }, [3, 4, 5, 6, 7, 8, 9, 10], "Unstage"],
    ["a staging drag across the gap", { state: "Unstaged" }, [3, 4, 5, 6, 7, 8, 9, 10], "Stage"],
    ["a drag upwards", partial([2], [[0, 1]]), [11, 10, 9, 4, 3], "Stage"],
    ["lines given twice and out of order", partial([3, 10], [[0, 1], [1, 1]]), [4, 2, 4, 11, 2, 3], "Stage"],
    ["a run that ends one line past a block", partial([2, 3, 4, 10], [[0, 3], [1, 1]]), [3, 4, 5], "Unstage"],
    ["a drag over lines already in the wanted state", partial([2, 3], [[0, 2]]), [2, 3, 4], "Stage"],
  ])("a gesture over many lines ends as the same lines toggled one by one: %s", (_l, start, lines, action) => {
    seed("f", start);
    for (const line of lines) ui().setLineStagingState("f", line, action, META);
    const oneByOne = plain(stateOf("f"));
    seed("f", start);
    ui().setLinesStagingState("f", lines, action, META);
    expect(plain(stateOf("f"))).toEqual(oneByOne);
  });

  it("does not mutate the previous state's sets", () => {
    const start = partial([2], [[0, 1]]);
    seed("f", start);
    const before = ui().stagingStateByFile;
    ui().setLineStagingState("f", 3, "Stage", META);
    expect(start).toEqual(partial([2], [[0, 1]]));
    expect(ui().stagingStateByFile).not.toBe(before);
  });

  it.each([
    ["between two blocks", "f", 7, "setLineStagingState: Line 7 not found in any change block for f"],
    ["past the last block", "f", 12, "setLineStagingState: Line 12 not found in any change block for f"],
    ["of an unknown file", "nope", 2, "setLineStagingState: File not found in state map: nope"],
  ])("a toggle %s changes nothing and logs", (_l, path, index, message) => {
    seed("f", { state: "Unstaged" });
    const before = ui().stagingStateByFile;
    ui().setLineStagingState(path, index, "Stage", META);
    expect(ui().stagingStateByFile).toBe(before);
    expect(console.error).toHaveBeenCalledWith(message);
  });

  it("an unknown stored state is logged and left alone", () => {
    seed("f", { state: "Weird" } as unknown as FileStagingState);
    ui().setLineStagingState("f", 2, "Stage", META);
    expect(console.error).toHaveBeenCalledWith("Unknown staging state in setLineStagingState: Weird");
    ui().setChangeBlockStagingState("f", 0, "Stage", META);
    expect(console.error).toHaveBeenCalledWith("Unknown staging state in setChangeBlockStagingState: Weird");
    expect(stateOf("f")).toEqual({ state: "Weird" });
  });
});

describe("block staging", () => {
  it.each<[string, FileStagingState, number, string, FileStagingState]>([
    ["unstaging a whole block whose siblings are unstaged", partial([10, 11], [[1, 2]]), 1, "Unstage", { state: "Unstaged" }],
    ["staging a block of an Unstaged file", { state: "Unstaged" }, 0, "Stage", partial([2, 3, 4], [[0, 3]])],
    ["staging the remaining block", partial([2, 3, 4], [[0, 3]]), 1, "Stage", { state: "Staged" }],
    ["staging a block that was partly staged", partial([3, 10], [[0, 1], [1, 1]]), 0, "Stage", partial([2, 3, 4, 10], [[0, 3], [1, 1]])],
    ["unstaging one block of a Staged file", { state: "Staged" }, 0, "Unstage", partial([10, 11], [[1, 2]])],
  ])("%s", (_l, start, block, action, expected) => {
    seed("f", start);
    ui().setChangeBlockStagingState("f", block, action, META);
    expect(plain(stateOf("f"))).toEqual(plain(expected));
  });

  it.each([
    [-1, "setChangeBlockStagingState: Invalid block index -1 for f"],
    [2, "setChangeBlockStagingState: Invalid block index 2 for f"],
  ])("block index %i is refused", (block, message) => {
    seed("f", { state: "Unstaged" });
    ui().setChangeBlockStagingState("f", block, "Stage", META);
    expect(console.error).toHaveBeenCalledWith(message);
    expect(stateOf("f")).toEqual({ state: "Unstaged" });
  });

  it("an unknown file is logged", () => {
    ui().setChangeBlockStagingState("ghost", 0, "Stage", META);
    expect(console.error).toHaveBeenCalledWith("setChangeBlockStagingState: File not found: ghost");
  });
});

describe("whole-file staging", () => {
  beforeEach(() => {
    ui().setNewWorkspaceFileList([file("a"), file("b"), file("c")]);
    ui().setLineStagingState("a", 2, "Stage", META);
  });

  it("setAllFilesStagingState stages or unstages everything", () => {
    ui().setAllFilesStagingState("Stage");
    expect([...ui().stagedFiles].sort()).toEqual(["a", "b", "c"]);
    expect(ui().partiallyStagedFiles.size).toBe(0);
    ui().setAllFilesStagingState("Unstage");
    expect(ui().stagedFiles.size).toBe(0);
    expect(stateOf("a")).toEqual({ state: "Unstaged" });
  });

  it("setFilesStagingState touches the listed paths and skips unknown ones", () => {
    ui().setFilesStagingState(["a", "ghost", "b"], "Stage");
    expect(stateOf("a")).toEqual({ state: "Staged" });
    expect([...ui().stagedFiles].sort()).toEqual(["a", "b"]);
    expect(ui().partiallyStagedFiles.size).toBe(0);
    expect(console.error).toHaveBeenCalledWith("setFilesStagingState: File not found in state map: ghost");
  });

  it("clearPartialStagingState turns partial files back to Unstaged", () => {
    ui().setFilesStagingState(["b"], "Stage");
    ui().clearPartialStagingState();
    expect(stateOf("a")).toEqual({ state: "Unstaged" });
    expect(stateOf("b")).toEqual({ state: "Staged" });
    expect(ui().partiallyStagedFiles.size).toBe(0);
  });
});

describe("setNewWorkspaceFileList", () => {
  it("keeps known states, starts new paths Unstaged, drops vanished ones and counts files", () => {
    ui().setNewWorkspaceFileList([file("a"), file("b")]);
    ui().setFilesStagingState(["a"], "Stage");
    ui().setLineStagingState("b", 2, "Stage", META);
    ui().setNewWorkspaceFileList([file("b"), file("c")]);
    expect(stateOf("a")).toBeUndefined();
    expect(stateOf("b")?.state).toBe("PartiallyStaged");
    expect(stateOf("c")).toEqual({ state: "Unstaged" });
    expect(ui().stagedFiles.size).toBe(0);
    expect([...ui().partiallyStagedFiles]).toEqual(["b"]);
    expect(ui().totalFileCount).toBe(2);
  });

  it.each([
    ["the active file stays when still listed", "b", ["a", "b"], "b"],
    ["a vanished active file gives way to the first file", "x", ["a", "b"], "a"],
    ["no active file picks the first", null, ["c"], "c"],
    ["an empty list has no active file", "a", [], null],
  ])("%s", (_l, active, paths, expected) => {
    ui().updateWorkspaceFileSelection({ activeFile: active as string | null, selectedFiles: new Set(["a", "b", "x"]) });
    ui().setNewWorkspaceFileList((paths as string[]).map((p) => file(p)));
    expect(ui().workspaceFileSelection.activeFile).toBe(expected);
    expect([...ui().workspaceFileSelection.selectedFiles]).toEqual(expected ? [expected] : []);
  });

  it("gives newly conflicted files the strategy none and keeps earlier choices", () => {
    ui().setNewWorkspaceFileList([file("a", true)]);
    ui().setConflictResolutionStrategy("a", "ours");
    ui().setNewWorkspaceFileList([file("a", true), file("b", true), file("c")]);
    expect(Object.fromEntries(ui().conflictResolutionStrategies)).toEqual({ a: "ours", b: "none" });
    ui().setNewWorkspaceFileList([]);
    expect(ui().conflictResolutionStrategies.get("a")).toBe("ours");
  });
});

describe("selection", () => {
  it("selectCommits replaces the pane, clears the other unless kept, and resets special and filters", () => {
    ui().setFilterQuery("historical", "abc");
    ui().selectCommits("reference", ["r1"]);
    ui().selectCommits("workspace", ["w1", "w2"], true);
    expect(ui().selection).toEqual({ workspace: ["w1", "w2"], reference: ["r1"] });
    expect(ui().specialSelection).toBeNull();
    expect(ui().filterQueries).toEqual({ workspace: "", historical: "", splitOrRewordCommit: "" });
    ui().selectCommits("workspace", ["w3"]);
    expect(ui().selection).toEqual({ workspace: ["w3"], reference: [] });
  });

  it("selectCommits remembers the previous file selection only when commits are chosen", () => {
    const sel = { activeFile: "f", selectedFiles: new Set(["f"]) };
    ui().updateHistoricalFileSelection(sel);
    ui().selectCommits("workspace", []);
    expect(ui().historicalFileSelection).toEqual({ current: sel, previous: null });
    ui().selectCommits("workspace", ["c"]);
    expect(ui().historicalFileSelection).toEqual({ current: null, previous: sel });
  });

  it.each<[string, Pane, string[], boolean]>([
    ["the split commit in its own pane keeps the intent", "workspace", ["c1"], true],
    ["the split commit in the other pane drops it", "reference", ["c1"], false],
    ["another commit drops it", "workspace", ["c2"], false],
    ["the split commit with another drops it", "workspace", ["c1", "c2"], false],
  ])("%s", (_l, pane, ids, kept) => {
    ui().startCommitSplit(commit("c1"), "workspace");
    ui().selectCommits(pane, ids);
    expect(ui().splitCommitIntent !== null).toBe(kept);
  });

  it("selectSpecial keeps the op key only for the in-memory conflict", () => {
    ui().selectCommits("workspace", ["a"]);
    ui().selectSpecial("in_memory_conflict", { opKey: "op-1" });
    expect(ui().conflictOperationKey).toBe("op-1");
    expect(ui().selection).toEqual({ workspace: [], reference: [] });
    ui().selectSpecial("uncommitted", { opKey: "op-2" });
    expect(ui().conflictOperationKey).toBeNull();
  });

  it("clearSelection of one pane or of everything", () => {
    ui().selectCommits("workspace", ["a"]);
    ui().selectCommits("reference", ["b"], true);
    ui().setSelectionAnchor("workspace", "a");
    ui().setSelectionAnchor("reference", "b");
    ui().clearSelection("workspace");
    expect(ui().selection).toEqual({ workspace: [], reference: ["b"] });
    expect(ui().selectionAnchor).toEqual({ workspace: null, reference: "b" });
    expect(ui().specialSelection).toBeNull();
    ui().startCommitSplit(commit("b"), "reference");
    ui().clearSelection();
    expect(ui().selection).toEqual({ workspace: [], reference: [] });
    expect(ui().specialSelection).toBe("uncommitted");
    expect(ui().splitCommitIntent).toBeNull();
  });
});

describe("split and reword", () => {
  it.each([
    ["title and body", "Fix bug", "details", 'Split from "Fix bug"', "details", "Fix bug"],
    ["missing body", "Fix bug", null, 'Split from "Fix bug"', "", "Fix bug"],
    ["missing title", undefined, null, 'Split from ""', "", ""],
  ])("startCommitSplit with %s", (_l, title, body, topTitle, desc, bottomTitle) => {
    ui().updateSplitCommitState("old", true);
    ui().selectSpecial("in_memory_conflict", { opKey: "k" });
    const c = { ...commit("c1"), title: title as string, body };
    const published: unknown[] = [];
    const unsub = useUiStore.subscribe((s) => published.push(s.splitCommitIntent));
    ui().startCommitSplit(c, "reference");
    unsub();
    expect(published).toHaveLength(2);
    expect(ui().splitCommitMessages).toEqual({
      top: { title: topTitle, description: desc },
      bottom: { title: bottomTitle, description: desc },
    });
    expect(ui().splitFilesForNewCommit.size).toBe(0);
    expect(ui().selection).toEqual({ workspace: [], reference: ["c1"] });
    expect(ui().specialSelection).toBeNull();
    expect(ui().conflictOperationKey).toBeNull();
  });

  it("cancelCommitSplit clears intent, files and messages", () => {
    ui().startCommitSplit(commit("c1"), "workspace");
    ui().updateSplitCommitState("a", true);
    ui().updateSplitCommitMessages({ bottom: { description: "x" } });
    expect(ui().splitCommitMessages.bottom).toEqual({ title: "Fix bug", description: "x" });
    ui().cancelCommitSplit();
    expect(ui().splitCommitIntent).toBeNull();
    expect(ui().splitFilesForNewCommit.size).toBe(0);
    expect(ui().splitCommitMessages.top).toEqual({ title: "", description: "" });
  });
});

describe("drag, panels and dialogs", () => {
  it("endDrag restores every drag field", () => {
    ui().startDrag(["a", "b"], "reference");
    ui().updatePointerPosition({ x: 3, y: 4 });
    ui().setOverItem("x");
    ui().setDropTarget({ id: "x", type: "commit" });
    ui().endDrag();
    const s = ui();
    const init = initialUiState();
    expect([s.isCustomDragging, s.draggedCommitIds, s.dragSourcePane, s.pointerPosition, s.overItemId, s.dropTarget]).toEqual([
      init.isCustomDragging,
      init.draggedCommitIds,
      init.dragSourcePane,
      init.pointerPosition,
      init.overItemId,
      init.dropTarget,
    ]);
  });

  it("the device-authorization dialog opens with its code and closes", () => {
    ui().showAuthModal({ user_code: "ABCD-1234", verification_uri: "https://example.test/device" });
    expect(ui().authFlow).toEqual({ isOpen: true, userCode: "ABCD-1234", verificationUri: "https://example.test/device" });
    ui().hideAuthModal();
    expect(ui().authFlow).toEqual({ isOpen: false, userCode: null, verificationUri: null });
  });
});

describe("notifications", () => {
  it("keeps the last 30, oldest first", () => {
    for (let i = 1; i <= 31; i++) ui().addNotification(`m${i}`, "info");
    const n = ui().notifications;
    expect(n).toHaveLength(30);
    expect(n[0].message).toBe("m2");
    expect(n[29].message).toBe("m31");
  });

  it("builds ids from the time and logs by variant", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_123);
    ui().addNotification("bad", "error");
    ui().addNotification("good", "success");
    vi.useRealTimers();
    const [a, b] = ui().notifications;
    expect(a.id).toMatch(/^notif-1700000000123-[0-9a-z]{1,9}$/);
    expect(a.timestamp).toBe(1_700_000_000_123);
    expect(a.variant).toBe("error");
    expect(a.id).not.toBe(b.id);
    expect(console.warn).toHaveBeenCalledWith("Notification (error): bad");
    expect(console.log).toHaveBeenCalledWith("Notification (success): good");
  });
});
