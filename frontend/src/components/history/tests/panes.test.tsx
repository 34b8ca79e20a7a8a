import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { useUiStore } from "@/stores/uiStore";
import { applyStatePayload } from "@/stores/appStateStore";
import { startFocusKeeper } from "@/components/ui/focusKeeper";
import { cid, commitRecord, historyPage } from "./fixtures";
import { dirtyFile, installFakeHost, installLayout, paneOf, renderPanes, repositoryState, rowOf, rowsShown, serveHistories } from "./paneHarness";

let host: FakeHost;

beforeEach(() => {
  resetStores();
  host = installFakeHost();
  serveHistories(host);
  installLayout();
  muteConsole("log", "debug", "warn", "info");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

/**
 * A workspace history of `total` commits whose pages after the first are answered only when the
 * test calls the answers held (in order), so what the pane shows meanwhile can be looked at.
 */
function holdLaterPages(total: number): (() => void)[] {
  serveHistories(host, total);
  const serve = host.answers.get_commit_history_page;
  const held: (() => void)[] = [];
  host.answers.get_commit_history_page = (args) =>
    args.pageToken === null ? serve(args) : new Promise((resolve) => held.push(() => resolve(serve(args))));
  return held;
}

describe("commit panes", () => {
  it("show HEAD's history and the reference branch's, with the hooks automation relies on", async () => {
    repositoryState();
    useUiStore.getState().setSelectedReferenceBranchId("refs/heads/feature");
    renderPanes();
    await rowsShown("workspace", 5);
    await rowsShown("reference", 3);
    expect(paneOf("workspace")).toHaveAttribute("data-branch", "refs/heads/main");
    expect(paneOf("reference")).toHaveAttribute("data-branch", "refs/heads/feature");
    expect(rowOf("workspace", cid(1))).toHaveAttribute("id", `workspace-${cid(1)}`);
    expect(within(paneOf("workspace")).getAllByRole("combobox", { name: "Branch" })[0]).toHaveTextContent("main");
    expect(within(paneOf("reference")).getByText("Drag commits to cherry-pick")).toBeInTheDocument();
    expect(within(paneOf("workspace")).getByText("No files uncommitted")).toBeInTheDocument();
  });

  it("read ahead once the last visible row is within 30 rows of the end, and show the next page from it at 10", async () => {
    serveHistories(host, 1000);
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 15); // ten visible and five overscan
    const list = paneOf("workspace").querySelector("[data-virtual-list]") as HTMLElement;
    const pages = () => host.callsOf("get_commit_history_page").filter((a) => a.startCommitOid === cid(1));
    const shown = () => Math.round(parseFloat((list.firstElementChild as HTMLElement).style.height) / 54);
    expect(pages()).toHaveLength(1);
    // Rows 10..19 visible: the last one is 30 rows from the end of 50.
    list.scrollTop = 540;
    fireEvent.scroll(list);
    await act(async () => {});
    expect(pages()).toHaveLength(1);
    // Rows 11..20: rows after the 50 shown are read, and none is shown yet.
    list.scrollTop = 594;
    fireEvent.scroll(list);
    await waitFor(() => expect(pages()).toHaveLength(2));
    expect(pages()[1]).toEqual({ startCommitOid: cid(1), pageSize: 250, pageToken: cid(50) });
    await act(async () => {});
    expect(shown()).toBe(50);
    // Rows 31..40: the last visible row is 10 from the end. With the back end silent from now
    // on, the rows read ahead are shown from memory: the next page, then (the view staying put)
    // all but two pages kept for the next time the list reaches its end.
    host.answers.get_commit_history_page = () => new Promise(() => {});
    list.scrollTop = 1674;
    fireEvent.scroll(list);
    await waitFor(() => expect(shown()).toBe(200));
    expect(within(paneOf("workspace")).queryByRole("alert")).toBeNull();
  });

  it("while the view stays at the end of the shown rows, rows are shown ahead until 2,000 wait below it", async () => {
    serveHistories(host, 5000);
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 15);
    const list = paneOf("workspace").querySelector("[data-virtual-list]") as HTMLElement;
    const pages = () => host.callsOf("get_commit_history_page").filter((a) => a.startCommitOid === cid(1));
    const shown = () => Math.round(parseFloat((list.firstElementChild as HTMLElement).style.height) / 54);
    list.scrollTop = 50 * 54 - 540; // rows 40..49: the end of the first page
    fireEvent.scroll(list);
    // Row 49 is the last visible one: 2,000 rows below it is 2,050 shown; one step of 250 more at most.
    await waitFor(() => expect(shown()).toBeGreaterThanOrEqual(2050));
    for (let i = 0; i < 5; i++) await act(async () => {});
    const reached = shown();
    expect(reached).toBeLessThan(2050 + 250);
    expect(pages().slice(1).every((p) => Number(p.pageSize) <= 500)).toBe(true);
    // Scrolled back up: nothing more is shown or asked.
    const asked = pages().length;
    list.scrollTop = 10 * 54;
    fireEvent.scroll(list);
    for (let i = 0; i < 5; i++) await act(async () => {});
    expect(pages()).toHaveLength(asked);
    expect(shown()).toBe(reached);
  });

  it("a pressed row becomes the selection; the working-directory row selects the working tree", async () => {
    repositoryState({ files: [dirtyFile("a.txt"), dirtyFile("b.txt")] });
    renderPanes();
    await rowsShown("workspace", 5);
    fireEvent.mouseDown(rowOf("workspace", cid(2)), { button: 0 });
    fireEvent.mouseUp(window);
    expect(useUiStore.getState().selection.workspace).toEqual([cid(2)]);
    expect(rowOf("workspace", cid(2))).toHaveAttribute("aria-selected", "true");
    fireEvent.mouseDown(rowOf("workspace", cid(4)), { button: 0, shiftKey: true });
    fireEvent.mouseUp(window);
    expect(useUiStore.getState().selection.workspace).toEqual([cid(2), cid(3), cid(4)]);
    fireEvent.mouseDown(screen.getByRole("button", { name: "2 files uncommitted" }), { button: 0 });
    expect(useUiStore.getState().specialSelection).toBe("uncommitted");
    expect(useUiStore.getState().selection.workspace).toEqual([]);
    // By keyboard: Space on the focused row selects the working tree too.
    fireEvent.mouseDown(rowOf("workspace", cid(2)), { button: 0 });
    fireEvent.mouseUp(window);
    expect(useUiStore.getState().specialSelection).not.toBe("uncommitted");
    fireEvent.keyDown(screen.getByRole("button", { name: "2 files uncommitted" }), { key: " " });
    expect(useUiStore.getState().specialSelection).toBe("uncommitted");
    expect(useUiStore.getState().selection.workspace).toEqual([]);
  });

  // A checkout half-way through its files: the scan counts the rest as changes. The row waits for
  // the end (a fetch writes no file, so during one the count stands).
  it.each([
    ["a branch switch checking files out", "SwitchBranch", { step: { type: "FileCheckout", payload: { label: "Checking out", file_name: "a.c" } }, current_step: 4530, total_steps: 5121 }, true],
    ["a reset before its first progress", "ResetBranchToRef", null, true],
    ["a fetch", "FetchFromRemote", null, false],
  ])("during %s the working-directory row gives a count only when it is true", async (_what, type, progress, writing) => {
    repositoryState({ files: Array.from({ length: 1394 }, (_, i) => dirtyFile(`f${i}.c`)) });
    renderPanes();
    await rowsShown("workspace", 5);
    const row = () => paneOf("workspace").querySelector("[data-working-directory]") as HTMLElement;
    expect(row()).toHaveTextContent("1394 files uncommitted");
    const setProcessor = (processor_status: unknown) =>
      act(() => applyStatePayload({ process_state: { processor_status, last_completion_report: null } } as never));
    setProcessor({ Busy: { metadata: { op_key: "op-1", context: { type }, is_cancellable: false }, progress } });
    if (writing) {
      expect(row()).toHaveAttribute("data-working-directory", "writing");
      expect(row()).toHaveTextContent("Working tree being written...");
      expect(row()).not.toHaveTextContent("uncommitted");
      expect(row().className).not.toMatch(/yellow/);
    } else {
      expect(row()).toHaveTextContent("1394 files uncommitted");
    }
    setProcessor("Idle");
    expect(row()).toHaveAttribute("data-working-directory", "dirty");
    expect(row()).toHaveTextContent("1394 files uncommitted");
  });

  it("a failed history shows its error with Retry, never 'No commits found'; Retry shows the history", async () => {
    const serve = host.answers.get_commit_history_page;
    host.answers.get_commit_history_page = () => Promise.reject({ Generic: "the repository is gone" });
    muteConsole("error");
    repositoryState();
    renderPanes();
    const alert = await within(paneOf("workspace")).findByRole("alert");
    expect(alert).toHaveTextContent("The history could not be loaded");
    expect(alert).toHaveTextContent("the repository is gone");
    expect(within(paneOf("workspace")).queryByText("No commits found")).toBeNull();
    host.answers.get_commit_history_page = serve;
    await userEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await rowsShown("workspace", 5);
    expect(within(paneOf("workspace")).queryByRole("alert")).toBeNull();
  });

  it("a failed next page is shown below the list and Retry continues it", async () => {
    serveHistories(host, 120);
    const serve = host.answers.get_commit_history_page;
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 15);
    host.answers.get_commit_history_page = () => Promise.reject({ Generic: "busy" });
    muteConsole("error");
    const list = paneOf("workspace").querySelector("[data-virtual-list]") as HTMLElement;
    list.scrollTop = 1674;
    fireEvent.scroll(list);
    const alert = await within(paneOf("workspace")).findByRole("alert");
    expect(alert).toHaveTextContent("More commits could not be loaded");
    host.answers.get_commit_history_page = serve;
    const pages = () => host.callsOf("get_commit_history_page").filter((a) => a.startCommitOid === cid(1));
    const failedAt = pages().length;
    await userEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(within(paneOf("workspace")).queryByRole("alert")).toBeNull());
    expect(pages()[failedAt]).toEqual({ startCommitOid: cid(1), pageSize: 300, pageToken: cid(50) });
  });

  it("Retry keeps the focus while it asks (disabled, not gone), and hands it to the list that replaces it", async () => {
    const serve = host.answers.get_commit_history_page;
    host.answers.get_commit_history_page = () => Promise.reject({ Generic: "the repository is gone" });
    muteConsole("error");
    repositoryState();
    renderPanes();
    const stopKeeper = startFocusKeeper();
    try {
      const alert = await within(paneOf("workspace")).findByRole("alert");
      const retry = within(alert).getByRole("button", { name: "Retry" });
      let answer!: () => void;
      host.answers.get_commit_history_page = (args) => new Promise((r) => (answer = () => r(serve(args))));
      retry.focus();
      await userEvent.keyboard("{Enter}");
      expect(retry).toHaveAttribute("aria-disabled", "true");
      expect(document.activeElement).toBe(retry);
      await act(async () => answer());
      await rowsShown("workspace", 5);
      await waitFor(() => expect(document.activeElement).toBe(within(paneOf("workspace")).getByRole("listbox")));
    } finally {
      stopKeeper();
    }
  });

  it("another repository whose branch has the same head shows its own history, not the first one's rows or failure", async () => {
    // Two copies of one project, each missing a different commit object: the same head, other histories.
    const histories: Record<string, number> = { "/work/repos/a": 120, "/work/repos/b": 3 };
    let open = "/work/repos/a";
    host.answers.get_commit_history_page = (args) => {
      const total = histories[open];
      const all = Array.from({ length: total }, (_, i) => cid(1 + i));
      const token = args.pageToken as string | null;
      if (open === "/work/repos/a" && token !== null) return Promise.reject({ Generic: "object not found - no match for id" });
      const ids = all.slice(0, Number(args.pageSize));
      return historyPage(ids, ids.length >= total ? null : ids[ids.length - 1]);
    };
    muteConsole("error");
    repositoryState({ repository_path: "/work/repos/a" });
    renderPanes();
    await rowsShown("workspace", 15);
    const list = paneOf("workspace").querySelector("[data-virtual-list]") as HTMLElement;
    list.scrollTop = 1674;
    fireEvent.scroll(list);
    expect(await within(paneOf("workspace")).findByRole("alert")).toHaveTextContent("More commits could not be loaded");

    open = "/work/repos/b";
    const asked = host.callsOf("get_commit_history_page").length;
    act(() => repositoryState({ repository_path: "/work/repos/b" }));
    await waitFor(() => expect(host.callsOf("get_commit_history_page").length).toBeGreaterThan(asked));
    await rowsShown("workspace", 3);
    expect(within(paneOf("workspace")).queryByRole("alert")).toBeNull();
  });

  it("an unborn HEAD shows No Commits Yet with the branch name", async () => {
    repositoryState({ head: { type: "AttachedBranch", branch_ref: "refs/heads/trunk", head_oid: null }, available_branches: [] });
    renderPanes();
    expect(await within(paneOf("workspace")).findByText("No Commits Yet")).toBeInTheDocument();
    expect(paneOf("workspace")).toHaveTextContent("Branch trunk has no commits.");
  });

  it("a branch switch in progress: the workspace pane's branch button refuses to open yet keeps the focus", async () => {
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 5);
    const user = userEvent.setup();
    const button = within(paneOf("workspace")).getByRole("combobox", { name: "Branch" });
    const status = (processor_status: unknown) =>
      act(() => applyStatePayload({ process_state: { processor_status, last_completion_report: null } } as never));
    status({ Busy: { metadata: { op_key: "k", context: { type: "SwitchBranch" }, is_cancellable: false }, progress: null } });
    expect(button).toHaveAttribute("aria-disabled", "true");
    expect(within(paneOf("reference")).getByRole("combobox", { name: "Branch" })).not.toHaveAttribute("aria-disabled");
    // Still focusable (a disabled button would drop the focus to the page), but no key or click opens it.
    button.focus();
    expect(document.activeElement).toBe(button);
    await user.keyboard("{Enter}{ }{ArrowDown}");
    await user.click(button);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(button).toHaveAttribute("aria-expanded", "false");
    expect(document.activeElement).toBe(button);
    // Once the switch has ended, Enter opens it again.
    status("Idle");
    expect(button).not.toHaveAttribute("aria-disabled");
    await user.keyboard("{Enter}");
    expect(await screen.findByRole("menu")).toBeInTheDocument();
  });

  it("by keyboard: the focused list moves its selection with arrows, Shift, Home and End, and opens the row menu on Shift+F10", async () => {
    repositoryState();
    const user = userEvent.setup();
    renderPanes();
    await rowsShown("workspace", 5);
    const list = within(paneOf("workspace")).getByRole("listbox");
    const selected = () => useUiStore.getState().selection.workspace;
    // The list is one Tab stop; its rows stay plain elements.
    for (let i = 0; i < 20 && document.activeElement !== list; i++) await user.tab();
    expect(document.activeElement).toBe(list);
    expect(rowOf("workspace", cid(1))).not.toHaveAttribute("tabindex");
    await user.keyboard("{ArrowDown}");
    expect(selected()).toEqual([cid(1)]);
    expect(list).toHaveAttribute("aria-activedescendant", `workspace-${cid(1)}`);
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(selected()).toEqual([cid(3)]);
    await user.keyboard("{Shift>}{ArrowDown}{ArrowDown}{/Shift}");
    expect(selected()).toEqual([cid(3), cid(4), cid(5)]);
    await user.keyboard("{Shift>}{Home}{/Shift}");
    expect(selected()).toEqual([cid(1), cid(2), cid(3)]);
    await user.keyboard("{End}");
    expect(selected()).toEqual([cid(5)]);
    // A pressed row is where the keys go on from, and the list has the focus.
    fireEvent.mouseDown(rowOf("workspace", cid(2)), { button: 0 });
    fireEvent.mouseUp(window);
    expect(document.activeElement).toBe(list);
    await user.keyboard("{ArrowUp}");
    expect(selected()).toEqual([cid(1)]);
    await user.keyboard("{Shift>}{F10}{/Shift}");
    const menu = await screen.findByRole("menu");
    expect(within(menu).getByRole("menuitem", { name: /Split\/Reword Commit/ })).toBeInTheDocument();
    // Opened from the keyboard, the menu has its first entry under the keys.
    await waitFor(() => expect(document.activeElement).toHaveTextContent(/^Split\/Reword Commit/));
    await user.keyboard("{Enter}");
    expect(useUiStore.getState().splitCommitIntent?.commit.id).toBe(cid(1));
  });

  it("End goes to the last commit of a long history in one press: the rest is loaded in large requests, with progress", async () => {
    const held = holdLaterPages(5000);
    repositoryState();
    const user = userEvent.setup();
    renderPanes();
    await rowsShown("workspace", 15); // ten visible and five overscan
    const list = within(paneOf("workspace")).getByRole("listbox");
    const selected = () => useUiStore.getState().selection.workspace;
    act(() => list.focus());
    await user.keyboard("{ArrowDown}");
    expect(selected()).toEqual([cid(1)]);
    await user.keyboard("{End}");
    expect(selected()).toEqual([cid(1)]); // not the last loaded row: it waits for the last commit
    const progress = () => paneOf("workspace").querySelector("[data-loading-to-end]");
    await waitFor(() => expect(progress()).toHaveTextContent("Loading to the last commit: 50 commits so far"));
    // Shown over the list the End was pressed in, not in a line at its foot.
    expect(progress()?.closest("[data-list-area]")?.contains(list)).toBe(true);
    for (let answered = 0; selected()[0] !== cid(5000); answered++) {
      expect(answered).toBeLessThan(10);
      await waitFor(() => expect(held.length).toBeGreaterThan(0));
      act(() => held.shift()!());
      if (answered === 0) await waitFor(() => expect(progress()).toHaveTextContent("2,050 commits so far"));
      await act(async () => {});
    }
    expect(selected()).toEqual([cid(5000)]);
    expect(list).toHaveAttribute("aria-activedescendant", `workspace-${cid(5000)}`);
    expect(progress()).toBeNull();
    // 50 first, then the rest in three requests of up to 2,000.
    expect(host.callsOf("get_commit_history_page").map((c) => c.pageSize)).toEqual([50, 2000, 2000, 2000]);
    // Home and End again: everything is loaded, End moves at once.
    await user.keyboard("{Home}{End}");
    expect(selected()).toEqual([cid(5000)]);
  });

  it.each(["the overlay's Cancel", "Escape in the list"])("%s stops End's read to the end: the rows and the selection stay", async (how) => {
    const held = holdLaterPages(5000);
    repositoryState();
    const user = userEvent.setup();
    renderPanes();
    await rowsShown("workspace", 15);
    const list = within(paneOf("workspace")).getByRole("listbox");
    const selected = () => useUiStore.getState().selection.workspace;
    act(() => list.focus());
    await user.keyboard("{ArrowDown}{End}");
    const progress = () => paneOf("workspace").querySelector("[data-loading-to-end]") as HTMLElement | null;
    await waitFor(() => expect(progress()).toHaveTextContent("50 commits so far"));
    await waitFor(() => expect(held.length).toBe(1));
    if (how === "Escape in the list") await user.keyboard("{Escape}");
    else await user.click(within(progress()!).getByRole("button", { name: "Cancel" }));
    expect(progress()).toBeNull();
    expect(list).toHaveFocus();
    // The request already out is answered: nothing jumps, nothing more is asked for the End.
    act(() => held.shift()!());
    await act(async () => {});
    expect(progress()).toBeNull();
    expect(selected()).toEqual([cid(1)]);
    expect(host.callsOf("get_commit_history_page").map((c) => c.pageSize)).toEqual([50, 2000]);
    expect(held).toHaveLength(0);
    // End again reads on from where the Cancel left it, and reaches the last commit.
    await user.keyboard("{End}");
    for (let answered = 0; selected()[0] !== cid(5000); answered++) {
      expect(answered).toBeLessThan(10);
      await waitFor(() => expect(held.length).toBeGreaterThan(0));
      act(() => held.shift()!());
      await act(async () => {});
    }
    expect(progress()).toBeNull();
  });

  it("another key while End waits for the history stands instead of the End", async () => {
    const held = holdLaterPages(3000);
    repositoryState();
    const user = userEvent.setup();
    renderPanes();
    await rowsShown("workspace", 15); // ten visible and five overscan
    const list = within(paneOf("workspace")).getByRole("listbox");
    act(() => list.focus());
    await user.keyboard("{ArrowDown}{End}{ArrowDown}");
    expect(useUiStore.getState().selection.workspace).toEqual([cid(2)]);
    while (held.length > 0 || paneOf("workspace").querySelector("[data-loading-to-end]")) {
      await waitFor(() => expect(held.length).toBeGreaterThan(0));
      act(() => held.shift()!());
      await act(async () => {});
    }
    expect(useUiStore.getState().selection.workspace).toEqual([cid(2)]);
  });

  it("after a branch switch the list shows the new branch's tip, wherever the old history was scrolled to", async () => {
    serveHistories(host, 1000);
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 15);
    const list = paneOf("workspace").querySelector("[data-virtual-list]") as HTMLElement;
    list.scrollTop = 54 * 30;
    fireEvent.scroll(list);
    await waitFor(() => expect(rowOf("workspace", cid(1))).toBeNull());
    // HEAD moves to feature (cid(101..103)), as a switch made here or outside reports it.
    act(() => repositoryState({ head: { type: "AttachedBranch", branch_ref: "refs/heads/feature", head_oid: cid(101) } }));
    await waitFor(() => expect(rowOf("workspace", cid(101))).not.toBeNull());
    expect(list.scrollTop).toBe(0);
    expect(paneOf("workspace")).toHaveAttribute("data-branch", "refs/heads/feature");
  });

  it("the row menu: undo only on HEAD's commit in the workspace pane, split/reword only while idle", async () => {
    repositoryState();
    useUiStore.getState().setSelectedReferenceBranchId("refs/heads/feature");
    host.answers.undo_commit = () => null;
    const user = userEvent.setup();
    renderPanes();
    await rowsShown("workspace", 5);
    const menuFor = async (pane: "workspace" | "reference", id: string) => {
      fireEvent.mouseDown(rowOf(pane, id), { button: 2 });
      return screen.findByRole("menu");
    };
    let menu = await menuFor("workspace", cid(2));
    expect(useUiStore.getState().selection.workspace).toEqual([cid(2)]);
    expect(within(menu).getByRole("menuitem", { name: "Undo Commit" })).toHaveAttribute("data-disabled");
    expect(within(menu).getByRole("menuitem", { name: "Cherry-pick" })).toHaveAttribute("data-disabled");
    await user.keyboard("{Escape}");
    menu = await menuFor("workspace", cid(1));
    await user.click(within(menu).getByRole("menuitem", { name: "Undo Commit" }));
    expect(host.callsOf("undo_commit")).toEqual([{ args: { commit_id: cid(1) } }]);
    await rowsShown("reference", 3);
    menu = await menuFor("reference", cid(101));
    expect(within(menu).getByRole("menuitem", { name: "Undo Commit" })).toHaveAttribute("data-disabled");
    expect(within(menu).getByRole("menuitem", { name: /Split\/Reword Commit/ })).not.toHaveAttribute("data-disabled");
    await user.keyboard("{Escape}");
    act(() =>
      applyStatePayload({
        process_state: {
          processor_status: { Busy: { metadata: { op_key: "k", context: { type: "FetchFromRemote" }, is_cancellable: true }, progress: null } },
          last_completion_report: null,
        },
      }),
    );
    menu = await menuFor("workspace", cid(1));
    expect(within(menu).getByRole("menuitem", { name: /Split\/Reword Commit/ })).toHaveAttribute("data-disabled");
    expect(within(menu).getByRole("menuitem", { name: "Undo Commit" })).toHaveAttribute("data-disabled");
  });

  it("a row's tooltips are built when the pointer first reaches them: the author's name and address", async () => {
    repositoryState();
    renderPanes();
    await rowsShown("workspace", 5);
    const row = rowOf("workspace", cid(1));
    // Nothing of a tooltip exists before a hover (Radix marks its triggers with data-state).
    expect(row.querySelectorAll("[data-state]")).toHaveLength(0);
    const author = () => within(rowOf("workspace", cid(1))).getByText(commitRecord(cid(1)).author.name, { selector: "span.truncate" });
    fireEvent.pointerEnter(author());
    fireEvent.pointerMove(author(), { pointerType: "mouse" });
    const tip = await screen.findByRole("tooltip");
    const { name, email } = commitRecord(cid(1)).author;
    expect(tip).toHaveTextContent(`${name} <${email}>`);
  });

  it("the conflict row and the LFS notice sit above the workspace list; the conflict row selects the paused conflict", async () => {
    repositoryState({ lfs_status: "Misconfigured" });
    renderPanes();
    await rowsShown("workspace", 5);
    expect(within(paneOf("workspace")).getByText("Git LFS is misconfigured")).toBeInTheDocument();
    const conflicted = { ...dirtyFile("c.txt"), conflict_status: { status: "Conflicted" } } as never;
    act(() =>
      applyStatePayload({
        process_state: {
          processor_status: {
            Paused: {
              metadata: { op_key: "op-9", context: { type: "CherryPick" }, is_cancellable: true },
              progress: null,
              filesystem_changed: false,
              reason: {
                InMemConflict: {
                  current_step: 1,
                  total_steps: 1,
                  commit_being_applied_oid: cid(7),
                  original_parent_oid: cid(8),
                  metadata: { ours: { type: "Branch", name: "main", head_oid: cid(1) }, theirs: { type: "Commit", oid: cid(7), title: "t" }, operation: "cherry-pick" },
                  changed_files: [conflicted, dirtyFile("ok.txt"), conflicted],
                },
              },
            },
          },
          last_completion_report: null,
        },
      }),
    );
    const row = within(paneOf("workspace")).getByRole("button", { name: /Cherry-picking/ });
    expect(row).toHaveTextContent("2 conflicts");
    // By keyboard: Enter on the focused row does what a press does.
    row.focus();
    fireEvent.keyDown(row, { key: "Enter" });
    expect(useUiStore.getState()).toMatchObject({ specialSelection: "in_memory_conflict", conflictOperationKey: "op-9" });
    act(() => useUiStore.getState().clearSelection());
    fireEvent.mouseDown(row, { button: 0 });
    expect(useUiStore.getState()).toMatchObject({ specialSelection: "in_memory_conflict", conflictOperationKey: "op-9" });
  });
});
