import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { useUiStore } from "@/stores/uiStore";
import { cid } from "./fixtures";
import {
  dirtyFile,
  installFakeHost,
  installLayout,
  paneOf,
  pointAt,
  renderPanes,
  repositoryState,
  rowOf,
  rowsShown,
  serveHistories,
} from "./paneHarness";

let host: FakeHost;
let now = 1_000_000;

beforeEach(() => {
  resetStores();
  host = installFakeHost({ reorder_commits: () => null, cherry_pick_commits: () => null, squash_commits: () => null });
  serveHistories(host);
  installLayout();
  now = 1_000_000;
  vi.spyOn(Date, "now").mockImplementation(() => now);
  muteConsole("log", "debug", "warn", "info");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

async function setUp(over: Parameters<typeof repositoryState>[0] = {}, referenceBranch = "refs/heads/feature") {
  repositoryState(over);
  useUiStore.getState().setSelectedReferenceBranchId(referenceBranch);
  renderPanes();
  await rowsShown("workspace", 5);
  await rowsShown("reference", 3);
}

/** Presses `from`, moves after `ms` to `y` over `over`, and releases there. */
async function drag(from: HTMLElement, over: Element, y: number, { ms = 150, press = {} as Record<string, unknown> } = {}) {
  fireEvent.mouseDown(from, { button: 0, clientX: 20, clientY: 10, ...press });
  now += ms;
  pointAt(over);
  fireEvent.mouseMove(window, { clientX: 20, clientY: y });
  fireEvent.mouseMove(window, { clientX: 21, clientY: y });
  fireEvent.mouseUp(window, { clientX: 21, clientY: y });
  await act(async () => {});
}

const listOf = (pane: "workspace" | "reference") => paneOf(pane).querySelector("[data-cherry-pick-zone]") as HTMLElement;

describe("starting a drag", () => {
  it("a press and release within 100 ms never drags, however far the pointer went", async () => {
    await setUp();
    await drag(rowOf("workspace", cid(1)), rowOf("workspace", cid(3)), 110, { ms: 100 });
    expect(host.callsOf("reorder_commits")).toEqual([]);
    expect(useUiStore.getState()).toMatchObject({ isCustomDragging: false, draggedCommitIds: [], dragSourcePane: null });
  });

  it("a press held still never drags", async () => {
    await setUp();
    fireEvent.mouseDown(rowOf("workspace", cid(1)), { button: 0, clientX: 20, clientY: 10 });
    now += 10_000;
    fireEvent.mouseMove(window, { clientX: 21, clientY: 10 });
    expect(useUiStore.getState().isCustomDragging).toBe(false);
    fireEvent.mouseMove(window, { clientX: 21, clientY: 11 });
    expect(useUiStore.getState().isCustomDragging).toBe(true);
    fireEvent.mouseUp(window);
  });

  it("a right press never arms a drag", async () => {
    await setUp();
    fireEvent.mouseDown(rowOf("workspace", cid(2)), { button: 2, clientX: 20, clientY: 10 });
    now += 500;
    fireEvent.mouseMove(window, { clientX: 80, clientY: 80 });
    expect(useUiStore.getState().isCustomDragging).toBe(false);
    expect(useUiStore.getState().draggedCommitIds).toEqual([]);
  });
});

describe("dropping in the same pane", () => {
  it.each([
    ["the upper quarter: after", 3 * 54 + 5, "after"],
    ["the lower quarter: before", 3 * 54 + 50, "before"],
  ])("on %s", async (_name, y, placement) => {
    await setUp();
    await drag(rowOf("workspace", cid(1)), rowOf("workspace", cid(4)), y);
    expect(host.callsOf("reorder_commits")).toEqual([
      { args: { commit_ids_to_move: [cid(1)], target_commit_id: cid(4), placement, target_branch_ref: "refs/heads/main" } },
    ]);
    expect(useUiStore.getState()).toMatchObject({ isCustomDragging: false, dropTarget: null, draggedCommitIds: [] });
  });

  it("a row of a multi-selection drags the whole selection, in the order it was selected", async () => {
    await setUp();
    fireEvent.mouseDown(rowOf("workspace", cid(3)), { button: 0 });
    fireEvent.mouseUp(window);
    fireEvent.mouseDown(rowOf("workspace", cid(1)), { button: 0, ctrlKey: true });
    fireEvent.mouseUp(window);
    await drag(rowOf("workspace", cid(1)), rowOf("workspace", cid(5)), 4 * 54 + 2);
    expect(host.callsOf("reorder_commits")[0]).toMatchObject({ args: { commit_ids_to_move: [cid(3), cid(1)], placement: "after" } });
  });

  it("an unselected row drags alone", async () => {
    await setUp();
    fireEvent.mouseDown(rowOf("workspace", cid(3)), { button: 0 });
    fireEvent.mouseUp(window);
    await drag(rowOf("workspace", cid(2)), rowOf("workspace", cid(5)), 4 * 54 + 2);
    expect(host.callsOf("reorder_commits")[0]).toMatchObject({ args: { commit_ids_to_move: [cid(2)] } });
  });

  it("nothing happens on a dragged row or on the empty part of the own list", async () => {
    await setUp();
    await drag(rowOf("workspace", cid(2)), rowOf("workspace", cid(2)), 54 + 2);
    await drag(rowOf("workspace", cid(2)), listOf("workspace"), 500);
    expect(host.calls.filter((c) => /reorder|cherry|squash/.test(c.cmd))).toEqual([]);
  });

  it("a detached HEAD is reordered as HEAD", async () => {
    await setUp({ head: { type: "DetachedHead", head_oid: cid(1) } });
    await drag(rowOf("workspace", cid(1)), rowOf("workspace", cid(3)), 2 * 54 + 50);
    expect(host.callsOf("reorder_commits")[0]).toMatchObject({ args: { target_branch_ref: "HEAD", placement: "before" } });
  });

  it("with uncommitted changes a reorder of the current branch goes to the guard", async () => {
    await setUp({ files: [dirtyFile("a.txt")] });
    await drag(rowOf("workspace", cid(1)), rowOf("workspace", cid(3)), 2 * 54 + 1);
    expect(host.callsOf("reorder_commits")).toEqual([]);
    expect(useUiStore.getState().dirtyWorkspaceContext).toEqual({
      intendedAction: "other",
      payload: { operation: "reorder", commit_ids: [cid(1)], target_commit_id: cid(3), placement: "after", target_branch: "refs/heads/main" },
    });
  });

  it("with uncommitted changes a reorder of another branch in the reference pane is sent at once", async () => {
    await setUp({ files: [dirtyFile("a.txt")] });
    await drag(rowOf("reference", cid(101)), rowOf("reference", cid(103)), 2 * 54 + 1);
    expect(host.callsOf("reorder_commits")[0]).toMatchObject({ args: { target_branch_ref: "refs/heads/feature" } });
    expect(useUiStore.getState().dirtyWorkspaceContext).toBeNull();
  });

  it("the middle of a row opens the squash dialog; a refusal stays in it, a success closes it", async () => {
    await setUp();
    host.answers.squash_commits = () => Promise.reject({ Generic: "No repository is currently open" });
    await drag(rowOf("workspace", cid(1)), rowOf("workspace", cid(3)), 2 * 54 + 27);
    const dialog = await screen.findByRole("dialog", { name: "Squash Commits" });
    expect(within(dialog).getByLabelText("Commit title")).toHaveValue(`Squash "commit 0001" into "commit 0003"`);
    const user = userEvent.setup();
    await user.click(within(dialog).getByRole("button", { name: "Squash" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("No repository is currently open");
    expect(within(dialog).getByRole("button", { name: "Squash" })).not.toHaveAttribute("aria-disabled");
    host.answers.squash_commits = () => null;
    await user.clear(within(dialog).getByLabelText("Commit title"));
    await user.type(within(dialog).getByLabelText("Commit title"), "Both");
    await user.click(within(dialog).getByRole("button", { name: "Squash" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(host.callsOf("squash_commits").at(-1)).toEqual({
      args: { source_commit_ids: [cid(1)], target_commit_id: cid(3), new_commit_message: { title: "Both", body: "" } },
    });
  });
});

describe("dropping on the other pane", () => {
  it("cherry-picks onto the workspace branch from anywhere on its list", async () => {
    await setUp();
    await drag(rowOf("reference", cid(102)), rowOf("workspace", cid(4)), 3 * 54 + 27);
    expect(host.callsOf("cherry_pick_commits")).toEqual([{ args: { commit_ids: [cid(102)], target_branch_ref: "refs/heads/main" } }]);
    expect(host.callsOf("squash_commits")).toEqual([]);
  });

  it("shows the cherry-pick overlay on the target list while over it", async () => {
    await setUp();
    fireEvent.mouseDown(rowOf("workspace", cid(1)), { button: 0, clientX: 20, clientY: 10 });
    now += 150;
    pointAt(listOf("reference"));
    fireEvent.mouseMove(window, { clientX: 400, clientY: 300 });
    expect(useUiStore.getState().dropTarget).toEqual({ id: "reference-cherry-pick-zone", type: "cherry-pick" });
    expect(paneOf("reference").querySelector("[data-cherry-pick-overlay]")).not.toBeNull();
    pointAt(within(paneOf("reference")).getByRole("combobox", { name: "Branch" }));
    fireEvent.mouseMove(window, { clientX: 400, clientY: 5 });
    expect(useUiStore.getState().dropTarget).toBeNull();
    fireEvent.mouseUp(window);
    await act(async () => {});
    expect(host.callsOf("cherry_pick_commits")).toEqual([]);
  });

  it("with uncommitted changes a cherry-pick onto the current branch goes to the guard", async () => {
    await setUp({ files: [dirtyFile("a.txt")] });
    await drag(rowOf("reference", cid(101)), listOf("workspace"), 300);
    expect(host.callsOf("cherry_pick_commits")).toEqual([]);
    expect(useUiStore.getState().dirtyWorkspaceContext).toEqual({
      intendedAction: "other",
      payload: { operation: "cherry_pick", commit_ids: [cid(101)], target_branch: "refs/heads/main" },
    });
  });

  it("a pane showing a remote-tracking branch takes no drop", async () => {
    await setUp({}, "refs/remotes/origin/main");
    await drag(rowOf("workspace", cid(2)), listOf("reference"), 300);
    await drag(rowOf("reference", cid(101)), rowOf("reference", cid(103)), 2 * 54 + 1);
    expect(host.calls.filter((c) => /reorder|cherry|squash/.test(c.cmd))).toEqual([]);
    // From it onto the workspace is a cherry-pick onto a local branch.
    await drag(rowOf("reference", cid(101)), listOf("workspace"), 300);
    expect(host.callsOf("cherry_pick_commits")).toEqual([{ args: { commit_ids: [cid(101)], target_branch_ref: "refs/heads/main" } }]);
  });
});
