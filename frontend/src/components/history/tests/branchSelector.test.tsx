import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DirtyWorkspacePanel } from "@/components/guard/DirtyWorkspacePanel";
import { startFocusKeeper } from "@/components/ui/focusKeeper";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { decorateBranch } from "@/stores/branchDecoration";
import { useUiStore } from "@/stores/uiStore";
import { announceCompletion } from "@/components/notifications/useCompletionToasts";
import { reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { branchInfo } from "@/test-utils/statePayloads";
import { buildBranchPickerItems, checkNewBranchName, isSameTree } from "../branchPickerItems";
import { cid, commitRecord } from "./fixtures";
import { dirtyFile, installFakeHost, installLayout, paneOf, renderPanes, repositoryState, rowsShown, serveHistories } from "./paneHarness";

let host: FakeHost;

beforeEach(() => {
  resetStores();
  host = installFakeHost({ switch_workspace_branch: () => null, create_branch: () => null, delete_branch: () => null });
  serveHistories(host);
  installLayout();
  muteConsole();
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

const branches = [
  branchInfo("refs/heads/zeta"),
  branchInfo("refs/remotes/upstream/main", cid(1), false),
  branchInfo("refs/heads/alpha"),
  branchInfo("refs/remotes/origin/foo", cid(1), false),
  branchInfo("refs/remotes/origin/bar", cid(1), false),
].map(decorateBranch);

describe("branch list and names", () => {
  it("local branches first, then each remote's, each sorted by name", () => {
    expect(buildBranchPickerItems(branches).map((i) => (i.type === "branch" ? i.branch.displayName : `# ${i.sectionTitle}`))).toEqual([
      "# Local Branches",
      "alpha",
      "zeta",
      "# origin",
      "origin/bar",
      "origin/foo",
      "# upstream",
      "upstream/main",
    ]);
    expect(buildBranchPickerItems(branches.filter((b) => !b.isLocal))[0]).toMatchObject({ sectionTitle: "origin", searchText: "origin remote branches section" });
  });

  it.each([
    ["  feature/x-1.2  ", { name: "feature/x-1.2", valid: true, exists: false, message: null }],
    ["", { name: "", valid: false, exists: false, message: null }],
    ["-x", { valid: false, message: "Invalid branch name" }],
    ["_x", { valid: false, message: "Invalid branch name" }],
    [".x", { valid: false, message: "Invalid branch name" }],
    ["a b", { valid: false, message: "Invalid branch name" }],
    ["grüße", { valid: false, message: "Invalid branch name" }],
    ["foo", { exists: true, message: "A branch with this name already exists" }],
    ["origin/foo", { exists: true, message: "A branch with this name already exists" }],
    ["alpha", { exists: true, message: "A branch with this name already exists" }],
  ])("%j", (text, expected) => {
    expect(checkNewBranchName(text, branches)).toMatchObject(expected);
  });

  it("same tree: only with an attached HEAD and both commits known", async () => {
    repositoryState();
    host.answers.get_commit_details = (args) => ({
      commits: (args.ids as string[]).map((id) => commitRecord(id, { tree_id: id === cid(9) ? "other" : "same" })),
      avatar_map: {},
    });
    expect(await isSameTree("refs/heads/main", cid(5))).toBe(true);
    expect(host.callsOf("get_commit_details")).toEqual([{ ids: [cid(1), cid(5)] }]);
    expect(await isSameTree("refs/heads/main", cid(9))).toBe(false);
    expect(await isSameTree(null, cid(5))).toBe(false);
    host.answers.get_commit_details = reject({ Generic: "gone" });
    expect(await isSameTree("refs/heads/main", cid(77))).toBe(false);
    repositoryState({ head: { type: "DetachedHead", head_oid: cid(1) } });
    expect(await isSameTree("HEAD", cid(5))).toBe(false);
  });
});

async function openPicker(pane: "workspace" | "reference") {
  const user = userEvent.setup();
  await user.click(within(paneOf(pane)).getByRole("combobox", { name: "Branch" }));
  const search = await screen.findByPlaceholderText("Search branches...");
  return { user, search };
}
const branchOption = (id: string) => document.querySelector(`[role="menuitem"][data-branch="${id}"]`) as HTMLElement;
const disabled = (el: HTMLElement) => el.getAttribute("aria-disabled") === "true";

describe("branch selector", () => {
  it("counts the back end could not make show as unknown in the pane head and the picker, never as up to date", async () => {
    const tracked = { upstreamId: "refs/remotes/origin/main", upstreamOid: cid(101), remoteName: "origin" };
    repositoryState({
      available_branches: [
        { ...branchInfo("refs/heads/main", cid(1)), ...tracked, ahead: null, behind: null },
        { ...branchInfo("refs/heads/feature", cid(101)), ...tracked, ahead: 2, behind: 0 },
        branchInfo("refs/remotes/origin/main", cid(101), false),
      ],
    });
    renderPanes();
    await rowsShown("workspace", 5);
    const unknown = /Ahead\/behind unknown/;
    const head = paneOf("workspace").querySelector("header") ?? paneOf("workspace");
    expect(within(head as HTMLElement).getByRole("img", { name: unknown })).toBeInTheDocument();
    expect(within(head as HTMLElement).queryByLabelText(/\d+ ahead/)).toBeNull();
    await openPicker("workspace");
    expect(within(branchOption("refs/heads/main")).getByRole("img", { name: unknown })).toBeInTheDocument();
    expect(within(branchOption("refs/heads/feature")).queryByRole("img", { name: unknown })).toBeNull();
    expect(branchOption("refs/heads/feature")).toHaveTextContent("2");
  });

  it("in the reference pane a choice only changes the branch shown", async () => {
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 5);
    const { user } = await openPicker("reference");
    await user.click(branchOption("refs/heads/feature"));
    expect(useUiStore.getState().selectedReferenceBranchId).toBe("refs/heads/feature");
    expect(screen.queryByPlaceholderText("Search branches...")).toBeNull();
    expect(host.callsOf("switch_workspace_branch")).toEqual([]);
    await rowsShown("reference", 3);
  });

  it.each([
    ["a clean working tree switches at once", [], "same", true],
    ["changes and the same tree switch at once", [dirtyFile("a")], "same", true],
    ["changes and another tree open the guard", [dirtyFile("a")], "other", false],
  ])("in the workspace pane: %s", async (_n, files, tree, switches) => {
    repositoryState({ files });
    renderPanes();
    await rowsShown("workspace", 5);
    useUiStore.getState().setSelectedReferenceBranchId("refs/heads/feature");
    await rowsShown("reference", 3);
    const trees = { [cid(1)]: "same", [cid(101)]: tree };
    useDataCacheStore.getState().ingestCommitData(Object.entries(trees).map(([id, tree_id]) => commitRecord(id, { tree_id })), {});
    const { user } = await openPicker("workspace");
    await user.click(branchOption("refs/heads/feature"));
    await waitFor(() =>
      expect(host.callsOf("switch_workspace_branch").length + (useUiStore.getState().dirtyWorkspaceContext ? 1 : 0)).toBe(1),
    );
    if (switches) expect(host.callsOf("switch_workspace_branch")).toEqual([{ branchRef: "refs/heads/feature" }]);
    else expect(useUiStore.getState().dirtyWorkspaceContext).toEqual({ intendedAction: "switch_branch", payload: { branchRef: "refs/heads/feature" } });
  });

  // The guard may open before the closing menu hands the focus back to its button (the trees
  // were known: no request in between) or after it (they had to be read); either way the panel
  // ends up with the focus, and Escape or Cancel gives it to the button.
  it.each([
    ["the trees known", true],
    ["the trees read first", false],
  ])("by keyboard, a switch blocked by changes (%s): the guard has the focus, Escape and Cancel give it back to the button", async (_n, known) => {
    repositoryState({ files: [dirtyFile("a")] });
    const stopKeeper = startFocusKeeper();
    try {
      render(<DirtyWorkspacePanel />);
      renderPanes();
      await rowsShown("workspace", 5);
      const trees = [commitRecord(cid(1), { tree_id: "one" }), commitRecord(cid(101), { tree_id: "other" })];
      if (known) useDataCacheStore.getState().ingestCommitData(trees, {});
      else host.answers.get_commit_details = () => ({ commits: trees, avatar_map: {} });
      const user = userEvent.setup();
      const button = within(paneOf("workspace")).getByRole("combobox", { name: "Branch" });
      for (const close of ["{Escape}", "cancel"]) {
        button.focus();
        await user.keyboard("{Enter}");
        await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search branches" })));
        await user.keyboard("feat{ArrowDown}{Enter}");
        const cancel = await screen.findByRole("button", { name: "Cancel" });
        await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
        // The menu hands the focus back a task after it closed; the panel keeps it.
        await new Promise((r) => setTimeout(r, 20));
        expect(document.activeElement).toBe(cancel);
        if (close === "cancel") await user.keyboard("{Enter}");
        else await user.keyboard(close);
        expect(useUiStore.getState().dirtyWorkspaceContext).toBeNull();
        await waitFor(() => expect(document.activeElement).toBe(button));
      }
      expect(host.callsOf("switch_workspace_branch")).toEqual([]);
    } finally {
      stopKeeper();
    }
  });

  it("is a menu by keyboard: Enter opens it on its search, arrows move, Enter chooses, Escape closes; the focus returns to the button", async () => {
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 5);
    const user = userEvent.setup();
    const button = within(paneOf("reference")).getByRole("combobox", { name: "Branch" });
    button.focus();
    await user.keyboard("{Enter}");
    const search = await screen.findByRole("textbox", { name: "Search branches" });
    await waitFor(() => expect(document.activeElement).toBe(search));
    expect(button).toHaveAttribute("aria-expanded", "true");
    // Down goes into the entries (local branches first: feature, main), on and back up to the field.
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(branchOption("refs/heads/feature"));
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(branchOption("refs/heads/main"));
    await user.keyboard("{ArrowUp}{ArrowUp}");
    expect(document.activeElement).toBe(search);
    // Escape closes it, the button has the focus again.
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(document.activeElement).toBe(button);
    // Typing filters; Enter in the field chooses the first branch left.
    await user.keyboard("{ArrowDown}");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search branches" })));
    await user.keyboard("origin");
    expect(document.activeElement).toHaveValue("origin");
    await user.keyboard("{ArrowDown}{Enter}");
    expect(useUiStore.getState().selectedReferenceBranchId).toBe("refs/remotes/origin/main");
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(button));
    // A local branch's entry opens its delete menu from the keyboard.
    await user.keyboard("{Enter}");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search branches" })));
    await user.keyboard("{ArrowDown}{Shift>}{F10}{/Shift}");
    expect(await screen.findByRole("menuitem", { name: "Delete branch 'feature'" })).toBeInTheDocument();
  });

  it("creates a branch from the search text; a refusal stays in the picker with the reason", async () => {
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 5);
    host.answers.create_branch = reject({ Generic: "No repository is currently open" });
    const { user, search } = await openPicker("workspace");
    // Nothing typed: no branch with an empty name is offered, only the hint.
    expect(screen.queryByRole("menuitem", { name: /Create branch ''/ })).toBeNull();
    expect(disabled(screen.getByRole("menuitem", { name: "Type a name to create a branch" }))).toBe(true);
    await user.type(search, " topic ");
    const create = screen.getByRole("menuitem", { name: "Create branch 'topic' from 'main'" });
    await user.click(create);
    expect(await screen.findByText("No repository is currently open")).toBeInTheDocument();
    expect(disabled(create)).toBe(false);
    host.answers.create_branch = () => null;
    await user.click(create);
    await waitFor(() => expect(screen.queryByPlaceholderText("Search branches...")).toBeNull());
    expect(host.callsOf("create_branch")).toEqual([
      { args: { new_branch_name: "topic", source_ref: "refs/heads/main", switch_after_creation: true } },
      { args: { new_branch_name: "topic", source_ref: "refs/heads/main", switch_after_creation: true } },
    ]);
  });

  it("the reference pane creates from its branch without switching; an unborn HEAD creates from null", async () => {
    repositoryState();
    useUiStore.getState().setSelectedReferenceBranchId("refs/heads/feature");
    const view = renderPanes();
    await rowsShown("reference", 3);
    let { user, search } = await openPicker("reference");
    await user.type(search, "t1");
    await user.click(screen.getByRole("menuitem", { name: "Create branch 't1' from 'feature'" }));
    expect(host.callsOf("create_branch").at(-1)).toEqual({ args: { new_branch_name: "t1", source_ref: "refs/heads/feature", switch_after_creation: false } });
    view.unmount();
    repositoryState({ head: { type: "AttachedBranch", branch_ref: "refs/heads/trunk", head_oid: null }, available_branches: [] });
    renderPanes();
    ({ user, search } = await openPicker("workspace"));
    await user.type(search, "t2");
    await user.click(screen.getByRole("menuitem", { name: "Create branch 't2' from 'trunk'" }));
    expect(host.callsOf("create_branch").at(-1)).toEqual({ args: { new_branch_name: "t2", source_ref: null, switch_after_creation: true } });
  });

  it("deleting asks first, naming the branch and its tip; a refusal is shown and the picker stays open", async () => {
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 5);
    let { user } = await openPicker("workspace");
    fireEvent.contextMenu(branchOption("refs/heads/main"));
    expect(await screen.findByRole("menuitem", { name: "Delete branch 'main'" })).toHaveAttribute("data-disabled");
    await user.keyboard("{Escape}");
    if (!screen.queryByPlaceholderText("Search branches...")) ({ user } = await openPicker("workspace"));
    fireEvent.contextMenu(branchOption("refs/heads/feature"));
    await user.click(await screen.findByRole("menuitem", { name: "Delete branch 'feature'" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Delete Branch" });
    expect(dialog).toHaveTextContent(`'feature' at ${cid(101).slice(0, 7)}`);
    expect(host.callsOf("delete_branch")).toEqual([]);
    host.answers.delete_branch = reject({ Generic: "Cannot delete the checked-out branch" });
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("Cannot delete the checked-out branch");
    expect(within(dialog).getByRole("button", { name: "Delete" })).not.toHaveAttribute("aria-disabled");
    host.answers.delete_branch = () => null;
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(host.callsOf("delete_branch")).toEqual([
      { args: { branch_ref_to_delete: "refs/heads/feature" } },
      { args: { branch_ref_to_delete: "refs/heads/feature" } },
    ]);
    expect(screen.getByPlaceholderText("Search branches...")).toBeInTheDocument();
    // The deletion's success toast names the tip and how to get the branch back.
    announceCompletion({
      id: "deleted",
      timestamp: "t",
      metadata: { op_key: "k", context: { type: "DeleteBranch" }, is_cancellable: false },
      report: { type: "Success" },
    });
    expect(useUiStore.getState().notifications.map((n) => n.message)).toContain(
      `Deleted branch 'feature' (was ${cid(101).slice(0, 7)}). To restore it: git branch feature ${cid(101)}`,
    );
  });
});
