import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { resetStores } from "@/test-utils/resetStores";
import { muteConsole } from "@/test-utils/muteConsole";
import { oid, readyPayload } from "@/test-utils/statePayloads";
import { applyStatePayload, useAppStateStore } from "@/stores/appStateStore";
import { useStagingBasisStore } from "@/stores/stagingBasis";
import { useUiStore } from "@/stores/uiStore";
import { withSearchText } from "@/stores/dataCacheStore";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { ChangedFile, ChangeType, LastCompletionReport } from "@/types/contracts";
import { buildCommitIntents, submitCommit, suggestCommitTitle } from "./commit";
import { discardTargets, fileStatusIcon, highlightMatches, selectionAfterPress, stageAllState } from "./fileListModel";
import { resetPendingCompletions, settleCompletion } from "./pendingCompletion";
import { buildSplitRequest, submitSplitOrReword } from "./split";
import { syncWorkspaceStaging } from "./useWorkspaceStagingSync";
import { FileList } from "./FileList";
import { WorkflowPane } from "./WorkflowPane";
import { paneTitle, resolveListSelection } from "./paneViewModel";

const f = (path: string, change_type: ChangeType = "Modified", over: Partial<ChangedFile> = {}): ChangedFile => ({
  path,
  old_path: null,
  change_type,
  content_hash: `hash-${path}`,
  conflict_status: { status: "Unconflicted" },
  before_size_bytes: 10,
  after_size_bytes: 12,
  is_submodule: false,
  ...over,
});

const META = { sorted_change_blocks: [{ start_canonical_index: 0, length: 4 }], total_additions: 2, total_deletions: 2 };
const ui = () => useUiStore.getState();
const toasts = () => ui().notifications.map((n) => `${n.variant}: ${n.message}`);

let host: FakeHost;
beforeEach(() => {
  resetStores();
  resetPendingCompletions();
  useStagingBasisStore.setState({ basisByPath: new Map() });
  host = installFakeHost({ stage_and_commit: () => null, split_or_reword_commit: () => null, discard_working_directory_changes: () => null });
  muteConsole("log", "warn", "error");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe("suggestCommitTitle", () => {
  const files = [f("docs/readme.md"), f("a.txt", "Added"), f("b.txt", "Added"), f("c.txt", "Added"), f("d.txt", "Added"), f("x\\y.bin", "Deleted")];
  it.each([
    [[], [], "Select files to commit"],
    [["docs/readme.md"], [], "Update readme.md"],
    [[], ["x\\y.bin"], "Delete y.bin"],
    [["gone.txt"], [], "Commit title"],
    [["a.txt"], ["docs/readme.md"], "readme.md, a.txt"],
    [["a.txt", "b.txt", "c.txt", "d.txt"], [], "Create 4 files"],
    [["a.txt", "b.txt", "docs/readme.md", "x\\y.bin"], [], "Update 4 files"],
  ])("staged %o, partial %o -> %s", (staged, partial, title) => {
    expect(suggestCommitTitle(new Set(staged), new Set(partial), files)).toBe(title);
  });
});

describe("commit intents and submission", () => {
  const files = [f("keep.txt"), f("gone.txt", "Deleted"), f("part.txt")];

  function stageSome() {
    ui().setNewWorkspaceFileList(files);
    ui().setFilesStagingState(["keep.txt", "gone.txt"], "Stage");
    ui().setLineStagingState("part.txt", 3, "Stage", META);
    ui().setLineStagingState("part.txt", 1, "Stage", META);
  }

  it("sends whole files, deletions and the chosen lines (in line order, whatever order they were chosen in)", () => {
    stageSome();
    const s = ui();
    expect(buildCommitIntents(s.stagedFiles, s.partiallyStagedFiles, s.stagingStateByFile, files)).toEqual([
      { path: "keep.txt", old_path: null, action: { type: "AddOrUpdate", source: { type: "FromWorkspace" } } },
      { path: "gone.txt", old_path: null, action: { type: "Delete" } },
      {
        path: "part.txt",
        old_path: null,
        action: {
          type: "AddOrUpdate",
          source: {
            type: "FromPartialStage",
            staged_lines: [
              { canonical_line_index: 1, old_line_no: 0, new_line_no: 0 },
              { canonical_line_index: 3, old_line_no: 0, new_line_no: 0 },
            ],
          },
        },
      },
    ]);
  });

  it("refuses an empty title and an empty commit without calling the back end", async () => {
    ui().setNewWorkspaceFileList(files);
    expect(await submitCommit("  ", "", files)).toBe(false);
    expect(await submitCommit("Title", "", files)).toBe(false);
    expect(toasts()).toEqual(["error: Commit title cannot be empty", "error: No files staged for commit"]);
    expect(host.callsOf("stage_and_commit")).toHaveLength(0);
  });

  const report = (id: string, type: "Success" | "Failure"): LastCompletionReport => ({
    id,
    timestamp: "2026-01-01T00:00:00Z",
    metadata: { op_key: "k", context: { type: "StageAndCommit" }, is_cancellable: false },
    report: type === "Success" ? { type } : { type, failure: { Generic: "nope" } },
  });

  it("keeps the message and the chosen lines until the commit reports success", async () => {
    stageSome();
    ui().updateWorkspaceCommitMessage({ title: " Fix it ", description: " why \n" });
    expect(await submitCommit(" Fix it ", " why \n", files)).toBe(true);
    expect(host.callsOf("stage_and_commit")[0]).toMatchObject({ args: { commit_message: { title: "Fix it", body: "why" } } });
    // Queued is not done: a failure report leaves everything in place.
    settleCompletion(report("r1", "Failure"));
    expect(ui().workspaceCommitMessage.title).toBe(" Fix it ");
    expect(ui().partiallyStagedFiles.has("part.txt")).toBe(true);
    // A second attempt that succeeds clears both.
    expect(await submitCommit("Fix it", "", files)).toBe(true);
    settleCompletion(report("r2", "Success"));
    expect(ui().workspaceCommitMessage).toEqual({ title: "", description: "" });
    expect(ui().partiallyStagedFiles.size).toBe(0);
    expect(ui().stagingStateByFile.get("part.txt")).toEqual({ state: "Unstaged" });
  });

  it("a report that was already there when the commit went out is not its answer", async () => {
    stageSome();
    ui().updateWorkspaceCommitMessage({ title: "T" });
    const old = report("old", "Success");
    const payload = readyPayload();
    payload.process_state!.last_completion_report = old;
    applyStatePayload(payload);
    expect(await submitCommit("T", "", files)).toBe(true);
    settleCompletion(old);
    expect(ui().workspaceCommitMessage.title).toBe("T");
  });

  it("a refused request keeps everything and shows the failure", async () => {
    stageSome();
    host.answers.stage_and_commit = reject({ Generic: "No repository is currently open" });
    ui().updateWorkspaceCommitMessage({ title: "T" });
    expect(await submitCommit("T", "", files)).toBe(false);
    expect(ui().workspaceCommitMessage.title).toBe("T");
    expect(ui().partiallyStagedFiles.has("part.txt")).toBe(true);
    expect(toasts().at(-1)).toMatch(/^error: Failed to commit: .*No repository is currently open/);
    // A later success of some other commit does not clear this attempt's text.
    settleCompletion(report("r3", "Success"));
    expect(ui().workspaceCommitMessage.title).toBe("T");
  });
});

describe("line choices follow the content they were made on", () => {
  const head = oid("a");
  function choose(path: string, hash: string, headOid = head) {
    ui().setLineStagingState(path, 1, "Stage", META);
    useStagingBasisStore.getState().record(path, { headOid, contentHash: hash });
  }

  it("resets a partially staged file when its content hash or HEAD changes, with an info toast", () => {
    syncWorkspaceStaging([f("a.txt"), f("b.txt")], head);
    choose("a.txt", "hash-a.txt");
    choose("b.txt", "hash-b.txt");
    syncWorkspaceStaging([f("a.txt", "Modified", { content_hash: "edited" }), f("b.txt")], head);
    expect(ui().stagingStateByFile.get("a.txt")).toEqual({ state: "Unstaged" });
    expect(ui().partiallyStagedFiles).toEqual(new Set(["b.txt"]));
    expect(toasts()).toEqual(["info: The line selection in a.txt was reset because the file or HEAD changed"]);
    syncWorkspaceStaging([f("a.txt", "Modified", { content_hash: "edited" }), f("b.txt")], oid("b"));
    expect(ui().partiallyStagedFiles.size).toBe(0);
  });

  it("keeps choices, and whole-file stages, across refreshes of unchanged files", () => {
    syncWorkspaceStaging([f("a.txt"), f("w.txt")], head);
    choose("a.txt", "hash-a.txt");
    ui().setFilesStagingState(["w.txt"], "Stage");
    syncWorkspaceStaging([f("a.txt"), f("w.txt", "Modified", { content_hash: "other" })], head);
    expect(ui().partiallyStagedFiles).toEqual(new Set(["a.txt"]));
    expect(ui().stagedFiles).toEqual(new Set(["w.txt"]));
    expect(toasts()).toEqual([]);
  });
});

describe("file list helpers", () => {
  it.each([
    ["src/", "main.txt", "srcmn", ["s", "r", "c", "m", "n"]],
    ["src/", "main.txt", "main", ["main"]],
    ["src/", "main.txt", "c/m", ["c/", "m"]], // one range across both parts
    ["", "a.txt", "zz", []],
  ])("highlightMatches(%s, %s, %s) emphasises %o", (dir, name, q, expected) => {
    const r = highlightMatches(dir, name, q);
    expect([...r.dir, ...r.name].filter((p) => p.match).map((p) => p.text)).toEqual(expected);
    expect([...r.dir, ...r.name].map((p) => p.text).join("")).toBe(dir + name);
  });

  it("picks icons by conflict state first, then by change type", () => {
    const conflicted = (type: "ModifyModify" | "AddAdd", markers: number) =>
      f("c", "Modified", {
        conflict_status: {
          status: "Conflicted",
          conflict_type: type,
          content_type: { type: "Text", marker_count: markers },
          ours_size_bytes: 1,
          theirs_size_bytes: 1,
          ancestor_size_bytes: 1,
        },
      });
    expect(fileStatusIcon(f("s", "Modified", { is_submodule: true }), undefined)).toEqual({ icon: "circle-dot", colour: "orange" });
    expect(fileStatusIcon(conflicted("ModifyModify", 2), "theirs")).toEqual({ icon: "circle-check", colour: "green" });
    expect(fileStatusIcon(conflicted("ModifyModify", 2), "none")).toEqual({ icon: "triangle-alert", colour: "yellow" });
    expect(fileStatusIcon(conflicted("ModifyModify", 0), "manual")).toEqual({ icon: "circle-check", colour: "green" });
    expect(fileStatusIcon(conflicted("AddAdd", 1), undefined)).toEqual({ icon: "triangle-alert", colour: "green" });
    expect(fileStatusIcon(f("r", "Renamed"), undefined)).toEqual({ icon: "rotate-ccw", colour: "blue" });
  });

  it("stage-all state over the shown files", () => {
    const staged = new Set(["a", "b"]);
    const partial = new Set(["c"]);
    expect(stageAllState([], staged, partial)).toBe("unstaged");
    expect(stageAllState(["a", "b"], staged, partial)).toBe("staged");
    expect(stageAllState(["d"], staged, partial)).toBe("unstaged");
    expect(stageAllState(["a", "c"], staged, partial)).toBe("indeterminate");
    expect(stageAllState(["c"], staged, partial)).toBe("indeterminate");
  });

  it("shift-selects across files hidden by the filter; ctrl toggles", () => {
    const all = ["a", "b", "c", "d"];
    const cur = { activeFile: "a", selectedFiles: new Set(["a"]) };
    expect(selectionAfterPress(cur, "d", { shift: true, toggle: false }, all)).toEqual({ activeFile: "d", selectedFiles: new Set(all) });
    expect(selectionAfterPress(cur, "a", { shift: false, toggle: true }, all)).toEqual({ activeFile: null, selectedFiles: new Set() });
    expect(selectionAfterPress(cur, "c", { shift: false, toggle: false }, all)).toEqual({ activeFile: "c", selectedFiles: new Set(["c"]) });
  });

  it("discards only the shown files of a selection, or the row alone outside it", () => {
    const selected = new Set(["a", "b", "hidden"]);
    expect(discardTargets("a", selected, ["a", "b", "c"])).toEqual(["a", "b"]);
    expect(discardTargets("c", selected, ["a", "b", "c"])).toEqual(["c"]);
  });
});

describe("FileList discard", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(400);
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(300);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 300, 400));
  });

  function renderList(
    selected: string[],
    shown: ChangedFile[],
    over: { query?: string; onFileMouseDown?: (path: string, e: { shiftKey: boolean; ctrlKey: boolean }) => void; onCheckboxChange?: (path: string, s: string) => void } = {},
  ) {
    return render(
      <TooltipProvider>
        <FileList
          files={withSearchText(shown)}
          isInteractive
          selectedFiles={new Set(selected)}
          fileCheckboxStates={new Map(shown.map((x) => [x.path, false]))}
          stageAllState="unstaged"
          query={over.query ?? ""}
          onQueryChange={() => {}}
          totalFileCount={5}
          allowDiscard
          onFileMouseDown={over.onFileMouseDown ?? (() => {})}
          onCheckboxChange={over.onCheckboxChange ?? (() => {})}
        />
      </TooltipProvider>,
    );
  }
  const rowOf = (path: string) => document.querySelector(`[data-path="${path}"]`) as HTMLElement;

  it("asks before discarding several files and discards only the shown selected ones", async () => {
    renderList(["a.txt", "b.txt", "hidden.txt"], [f("a.txt"), f("b.txt"), f("c.txt")]);
    expect(rowOf("a.txt")).toHaveAttribute("aria-selected", "true");
    fireEvent.contextMenu(rowOf("a.txt"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Discard Changes" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Discard changes to 2 files?" });
    expect(host.callsOf("discard_working_directory_changes")).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Discard 2 Files" }));
    await waitFor(() => expect(host.callsOf("discard_working_directory_changes")).toHaveLength(1));
    expect(host.callsOf("discard_working_directory_changes")[0]).toEqual({ args: { mode: { type: "Specific", paths: ["a.txt", "b.txt"] } } });
  });

  it("discards a single file at once", async () => {
    renderList(["a.txt"], [f("a.txt"), f("c.txt")]);
    fireEvent.contextMenu(rowOf("c.txt"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Discard Changes" }));
    await waitFor(() => expect(host.callsOf("discard_working_directory_changes")).toHaveLength(1));
    expect(host.callsOf("discard_working_directory_changes")[0]).toEqual({ args: { mode: { type: "Specific", paths: ["c.txt"] } } });
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("Discard All Changes asks with the count; with a filter it acts on the shown files only", async () => {
    const header = () => screen.getByRole("textbox", { name: "Filter files" }).closest("div[data-state]") ?? screen.getByRole("textbox", { name: "Filter files" });
    for (const [query, title, expected] of [
      ["", "Discard changes to 5 files?", { mode: { type: "All" } }],
      ["a", "Discard changes to 2 files?", { mode: { type: "Specific", paths: ["a.txt", "ab.txt"] } }],
    ] as const) {
      host.calls.length = 0;
      const view = renderList([], query ? [f("a.txt"), f("ab.txt")] : [f("a.txt"), f("ab.txt"), f("c.txt")], { query });
      fireEvent.contextMenu(header());
      fireEvent.click(await screen.findByRole("menuitem", { name: "Discard All Changes" }));
      const dialog = await screen.findByRole("alertdialog", { name: title });
      expect(host.callsOf("discard_working_directory_changes")).toHaveLength(0);
      fireEvent.click(within(dialog).getByRole("button", { name: /^Discard \d+ Files$/ }));
      await waitFor(() => expect(host.callsOf("discard_working_directory_changes")).toEqual([{ args: expected }]));
      view.unmount();
    }
  });

  it("rows are reached and chosen by keyboard: arrows and Enter select, Space stages, Shift+F10 opens the menu", async () => {
    const pressed: string[] = [];
    const checked: string[] = [];
    renderList(["b.txt"], [f("a.txt"), f("b.txt"), f("c.txt")], {
      onFileMouseDown: (path, e) => pressed.push(`${path}${e.shiftKey ? "+shift" : ""}`),
      onCheckboxChange: (path, s) => checked.push(`${path}:${s}`),
    });
    // One tab stop: the selected row.
    expect([...document.querySelectorAll('[role="option"]')].map((el) => el.getAttribute("tabindex"))).toEqual(["-1", "0", "-1"]);
    fireEvent.keyDown(rowOf("b.txt"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(rowOf("c.txt"));
    fireEvent.keyDown(rowOf("c.txt"), { key: "ArrowUp", shiftKey: true });
    fireEvent.keyDown(rowOf("b.txt"), { key: "Enter" });
    fireEvent.keyDown(rowOf("b.txt"), { key: " " });
    expect(pressed).toEqual(["c.txt", "b.txt+shift", "b.txt"]);
    expect(checked).toEqual(["b.txt:staged"]);
    fireEvent.keyDown(rowOf("c.txt"), { key: "F10", shiftKey: true });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Discard Changes" }));
    await waitFor(() => expect(host.callsOf("discard_working_directory_changes")).toEqual([{ args: { mode: { type: "Specific", paths: ["c.txt"] } } }]));
  });

  it("a long path is cut in its middle with the whole path as tooltip; a top-level file has no directory part", () => {
    const long = `src/${"deeply-nested-folder/".repeat(4)}${"a-very-long-file-name-".repeat(6)}end.test.ts`;
    renderList([], [f(long), f("loose.c")]);
    const text = rowOf(long).querySelector("[data-path-text]") as HTMLElement;
    expect(text).toHaveAttribute("title", long);
    // The part that gives way holds the start; the end of the name is kept whole.
    expect(text.querySelector("[data-path-tail]")!.textContent).toBe(long.slice(-16));
    expect(text.querySelector("[data-path-head]")!.textContent).toBe(long.slice(0, -16));
    expect(rowOf("loose.c").querySelector("[data-path-text]")!.textContent).toBe("loose.c");
  });

  it("a checkbox press does not select the row", () => {
    const onDown = vi.fn();
    const onCheck = vi.fn();
    render(
      <TooltipProvider>
        <FileList
          files={withSearchText([f("a.txt")])}
          isInteractive
          selectedFiles={new Set()}
          fileCheckboxStates={new Map([["a.txt", "indeterminate"]])}
          stageAllState="indeterminate"
          query="a"
          onQueryChange={() => {}}
          totalFileCount={3}
          allowDiscard={false}
          onFileMouseDown={onDown}
          onCheckboxChange={onCheck}
        />
      </TooltipProvider>,
    );
    expect(screen.getByRole("textbox", { name: "Filter files" })).toHaveAttribute("placeholder", "Filter 3 changed files...");
    expect(screen.getByText("Showing 1 of 3")).toBeInTheDocument();
    const box = screen.getByRole("checkbox", { name: "Stage a.txt" });
    expect(box).toHaveAttribute("aria-checked", "mixed");
    fireEvent.mouseDown(box, { button: 0 });
    expect(onCheck).toHaveBeenCalledWith("a.txt", "staged");
    expect(onDown).not.toHaveBeenCalled();
  });
});

describe("split and reword requests", () => {
  const commit = {
    id: oid("c"),
    title: "Big change",
    body: "details",
    author: { name: "A", email: "a@x" },
    committer: { name: "A", email: "a@x" },
    timestamp: "1",
    parent_oids: [oid("p")],
    tree_id: oid("t"),
  };

  it("the editor opens with the focus in the original commit's title and gives it back when it ends", async () => {
    applyStatePayload(readyPayload({}));
    const opener = document.body.appendChild(document.createElement("button"));
    render(
      <TooltipProvider>
        <WorkflowPane />
      </TooltipProvider>,
    );
    for (const end of [() => ui().cancelCommitSplit(), () => ui().selectSpecial("uncommitted")]) {
      opener.focus();
      act(() => ui().startCommitSplit(commit, "workspace"));
      expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Original commit title" }));
      expect(document.activeElement).toHaveValue("Big change");
      act(end);
      expect(screen.queryByRole("textbox", { name: "Original commit title" })).toBeNull();
      expect(document.activeElement).toBe(opener);
    }
    opener.remove();
  });

  it("a reword sends the lower message twice and no files", () => {
    ui().startCommitSplit(commit, "workspace");
    ui().updateSplitCommitMessages({ bottom: { title: " New title ", description: "" } });
    expect(buildSplitRequest(true)).toEqual({
      commit_id: commit.id,
      first_commit_message: { title: "New title", body: null },
      second_commit_message: { title: "New title", body: null },
      partial_file_operations: [],
      target_branch_ref: null,
    });
  });

  it("a split of a reference-pane commit names that pane's branch", () => {
    ui().setSelectedReferenceBranchId("refs/heads/feature");
    ui().startCommitSplit(commit, "reference");
    ui().updateSplitCommitState("b.txt", true);
    ui().updateSplitCommitState("a.txt", true);
    expect(buildSplitRequest(false)).toEqual({
      commit_id: commit.id,
      first_commit_message: { title: 'Split from "Big change"', body: "details" },
      second_commit_message: { title: "Big change", body: "details" },
      partial_file_operations: [
        { path: "b.txt", staged_lines: [] },
        { path: "a.txt", staged_lines: [] },
      ],
      target_branch_ref: "refs/heads/feature",
    });
  });

  it.each([
    [null, false, "No commit selected for splitting"],
    [{ title: "" }, true, "Commit title cannot be empty"],
    [{ title: "" }, false, 'New commit title cannot be empty'],
  ])("validates: %o reword=%s -> %s", (override, reword, message) => {
    if (override) {
      ui().startCommitSplit({ ...commit, title: "" }, "workspace");
      if (!reword) ui().updateSplitCommitMessages({ top: { title: "" } });
    }
    expect(buildSplitRequest(reword)).toBe(message);
  });

  it("keeps the mode and both messages until the split reports success", async () => {
    ui().startCommitSplit(commit, "workspace");
    ui().updateSplitCommitState("a.txt", true);
    expect(await submitSplitOrReword(false)).toBe(true);
    expect(host.callsOf("split_or_reword_commit")).toHaveLength(1);
    const done = (type: "Success" | "Failure", id: string): LastCompletionReport => ({
      id,
      timestamp: "t",
      metadata: { op_key: "k", context: { type: "SplitOrRewordCommit" }, is_cancellable: false },
      report: type === "Success" ? { type } : { type, failure: { Generic: "integrity" } },
    });
    settleCompletion(done("Failure", "x1"));
    expect(ui().splitCommitIntent).not.toBeNull();
    expect(ui().splitCommitMessages.top.title).toBe('Split from "Big change"');
    await act(async () => void (await submitSplitOrReword(false)));
    settleCompletion(done("Success", "x2"));
    expect(ui().splitCommitIntent).toBeNull();
    expect(ui().splitCommitMessages.bottom.title).toBe("");
  });
});

describe("staging column titles and list selections", () => {
  const c = "c".repeat(40);
  const b = "b".repeat(40);
  it.each<[Parameters<typeof paneTitle>[0], number, string | null, string]>([
    [{ type: "workspace" }, 0, null, "Uncommitted Changes"],
    [{ type: "split_or_reword_commit", commitOid: c, parentOid: b }, 1, null, "Split Commit ccccccc"],
    [{ type: "in_memory_conflict", opKey: "k" }, 0, "Cherry-pick", "Cherry-pick Conflicts"],
    [{ type: "in_memory_conflict", opKey: "k" }, 0, null, "Conflict Resolution"],
    [{ type: "historical", baseOid: b, tipOid: c, view: { mode: "single_commit_inspection", commitOid: c } }, 1, null, "Changes in ccccccc"],
    [{ type: "historical", baseOid: b, tipOid: c, view: { mode: "range_inspection", startCommitOid: b, endCommitOid: c, count: 3 } }, 3, null, "Range: 3 commits"],
    [{ type: "historical", baseOid: null, tipOid: c, view: { mode: "comparison" } }, 2, null, "Comparing <root> vs ccccccc"],
    [{ type: "unsupported" }, 1, null, "1 commit selected"],
    [{ type: "unsupported" }, 4, null, "4 commits selected"],
  ])("%o -> %s", (context, count, noun, title) => expect(paneTitle(context, count, noun)).toBe(title));

  it("keeps listed selected files, else selects the first file; a loading list keeps what it had", () => {
    const list = [{ path: "a" }, { path: "b" }, { path: "c" }];
    const sel = (active: string | null, files: string[]) => ({ activeFile: active, selectedFiles: new Set(files) });
    expect(resolveListSelection(sel("b", ["b", "gone"]), list, false)).toEqual(sel("b", ["b"]));
    expect(resolveListSelection(sel("gone", ["c", "gone"]), list, false)).toEqual(sel("c", ["c"]));
    expect(resolveListSelection(sel("gone", ["gone"]), list, false)).toEqual(sel("a", ["a"]));
    expect(resolveListSelection(null, list, false)).toEqual(sel("a", ["a"]));
    expect(resolveListSelection(sel("x", ["x"]), [], true)).toEqual(sel("x", ["x"]));
    expect(resolveListSelection(sel("x", ["x"]), [], false)).toBeNull();
  });
});

describe("WorkflowPane in the working directory", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(400);
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(300);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 300, 400));
  });

  function mount(files: ChangedFile[]) {
    applyStatePayload(readyPayload({ files }));
    syncWorkspaceStaging(useAppStateStore.getState().applicationState?.working_directory_status ?? [], oid("a"));
    return render(
      <TooltipProvider>
        <WorkflowPane context={{ type: "workspace" }} />
      </TooltipProvider>,
    );
  }

  it("the stage-all box changes only the files the filter shows", () => {
    mount([f("src/main.txt"), f("docs/readme.md"), f("src/util.txt")]);
    fireEvent.change(screen.getByRole("textbox", { name: "Filter files" }), { target: { value: "src" } });
    fireEvent.mouseDown(screen.getByRole("checkbox", { name: "Stage all files" }), { button: 0 });
    expect(ui().stagedFiles).toEqual(new Set(["src/main.txt", "src/util.txt"]));
    expect(screen.getByText("2 complete files")).toBeInTheDocument();
  });

  it("an unresolved conflict cannot be chosen or committed, and says why; a resolution lets it go in", async () => {
    const conflicted = f("c.txt", "Modified", {
      conflict_status: {
        status: "Conflicted",
        conflict_type: "ModifyModify",
        content_type: { type: "Text", marker_count: 2 },
        ours_size_bytes: 1,
        theirs_size_bytes: 1,
        ancestor_size_bytes: 1,
      },
    });
    mount([conflicted, f("g.txt")]);
    const box = screen.getByRole("checkbox", { name: "Stage c.txt: Resolve the conflict in c.txt first" });
    expect(box).toHaveAttribute("aria-disabled", "true");
    expect(box).toHaveAttribute("title", "Resolve the conflict in c.txt first");
    fireEvent.mouseDown(box, { button: 0 });
    expect(ui().stagedFiles.has("c.txt")).toBe(false);

    // Chosen all the same (stage all): Commit is disabled and sends nothing.
    fireEvent.mouseDown(screen.getByRole("checkbox", { name: "Stage all files" }), { button: 0 });
    expect(ui().stagedFiles.has("c.txt")).toBe(true);
    expect(screen.getByRole("button", { name: "Commit" })).toHaveAttribute("aria-disabled", "true");
    expect(await submitCommit("Merge", "", [conflicted, f("g.txt")])).toBe(false);
    expect(toasts()).toContain("error: Resolve the conflict in c.txt first");
    expect(host.callsOf("stage_and_commit")).toHaveLength(0);

    // Taking their side resolves it: the box and Commit come back, and the file goes in as that side.
    act(() => ui().setConflictResolutionStrategy("c.txt", "theirs"));
    expect(screen.getByRole("checkbox", { name: "Stage c.txt" })).not.toHaveAttribute("aria-disabled");
    fireEvent.click(screen.getByRole("button", { name: "Commit" }));
    await waitFor(() => expect(host.callsOf("stage_and_commit")).toHaveLength(1));
    expect(host.callsOf("stage_and_commit")[0]).toMatchObject({
      args: {
        file_modifications: expect.arrayContaining([
          { path: "c.txt", old_path: null, action: { type: "AddOrUpdate", source: { type: "ConflictFromIndex", strategy: "Theirs" } } },
          { path: "g.txt", old_path: null, action: { type: "AddOrUpdate", source: { type: "FromWorkspace" } } },
        ]),
      },
    });
  });

  it("a commit with an empty title is sent with the suggested one", async () => {
    mount([f("docs/readme.md")]);
    fireEvent.mouseDown(screen.getByRole("checkbox", { name: "Stage docs/readme.md" }), { button: 0 });
    expect(screen.getByRole("textbox", { name: "Commit title" })).toHaveAttribute("placeholder", "Update readme.md");
    fireEvent.click(screen.getByRole("button", { name: "Commit" }));
    await waitFor(() => expect(host.callsOf("stage_and_commit")).toHaveLength(1));
    expect(host.callsOf("stage_and_commit")[0]).toMatchObject({ args: { commit_message: { title: "Update readme.md", body: null } } });
  });
});
