import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { WINDOW_STATE_EVENT } from "@/bridge/host";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { branchInfo, cachedCommit, noRepositoryPayload, oid, readyPayload } from "@/test-utils/statePayloads";
import { PublishedUndoDialog } from "@/components/undo/PublishedUndoDialog";
import { TooltipProvider } from "@/components/ui/tooltip";
import { applyStatePayload } from "@/stores/appStateStore";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore } from "@/stores/uiStore";
import { DragOverlay, dropHint } from "./DragOverlay";
import { ErrorBoundary } from "./ErrorBoundary";
import { OverlayLayer } from "./OverlayLayer";
import { ResizeEdges } from "./ResizeEdges";
import { SearchablePanel, SidePanel } from "./SidePanel";
import { HubView } from "@/components/status/HubView";
import { startFocusKeeper } from "@/components/ui/focusKeeper";
import { currentRepositoryName, RepositorySelector, TitleBar } from "./TitleBar";

let host: FakeHost;
const errors = () => useUiStore.getState().notifications.filter((n) => n.variant === "error").map((n) => n.message);

beforeEach(() => {
  resetStores();
  host = installFakeHost({
    "plugin:app|version": () => "0.1.4",
    "plugin:window|minimize": () => null,
    "plugin:window|toggle_maximize": () => null,
    "plugin:window|close": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:window|start_resize_dragging": () => null,
  });
  muteConsole("error", "warn", "log");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

const renderTitleBar = () =>
  render(
    <TooltipProvider>
      <TitleBar />
    </TooltipProvider>,
  );

describe("title bar", () => {
  it.each([
    ["no repository", null, [], null],
    ["exact entry", "/w/demo", [{ status: "Known", path: "/w/demo", last_opened: 1 }], "demo"],
    ["a trailing slash differs", "/w/demo", [{ status: "Active", path: "/w/demo/", last_opened: 1 }], "demo"],
    ["letter case differs: another folder", "/w/Demo", [{ status: "Active", path: "/w/demo", last_opened: 1 }], null],
    ["a backslash is part of the name", "/w/a\\demo", [{ status: "Active", path: "/w/a/demo", last_opened: 1 }], null],
    ["no matching entry", "/w/other", [{ status: "Known", path: "/w/demo", last_opened: 1 }], null],
  ])("repository name: %s", (_name, path, entries, expected) => {
    expect(currentRepositoryName(path, entries as never)).toBe(expected);
  });

  it("the selector reads Select Repository without a repository and opens the hub", async () => {
    renderTitleBar();
    await userEvent.click(screen.getByRole("button", { name: /Select Repository/ }));
    expect(useUiStore.getState().activePanel).toBe("repositoryHub");
  });

  it("the menu and the palette button open their panel, replacing another, and never close it", async () => {
    const user = userEvent.setup();
    renderTitleBar();
    await user.click(screen.getByRole("button", { name: "Command Palette" }));
    expect(useUiStore.getState().activePanel).toBe("commandPalette");
    await user.click(screen.getByRole("button", { name: "Command Palette" }));
    expect(useUiStore.getState().activePanel).toBe("commandPalette");
    await user.click(screen.getByRole("button", { name: "Application Menu" }));
    expect(await screen.findByRole("menuitem", { name: "Version: 0.1.4" })).toBeInTheDocument();
    expect(screen.getByRole("menuitem", { name: "Setup..." })).toHaveAttribute("data-disabled");
    await user.click(screen.getByRole("menuitem", { name: "Options..." }));
    expect(useUiStore.getState().activePanel).toBe("options");
  });

  it("after Escape closes the application menu no tooltip is left standing", async () => {
    const user = userEvent.setup();
    renderTitleBar();
    await user.click(screen.getByRole("button", { name: "Application Menu" }));
    await screen.findByRole("menuitem", { name: "Options..." });
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("menuitem", { name: "Options..." })).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Application Menu" }));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(screen.queryByRole("tooltip")).toBeNull();
    // The next click on the repository selector reaches it.
    await user.click(screen.getByRole("button", { name: /Select Repository/ }));
    expect(useUiStore.getState().activePanel).toBe("repositoryHub");
  });

  it("shows unknown when the version request fails", async () => {
    host.answers["plugin:app|version"] = reject("no app");
    const user = userEvent.setup();
    renderTitleBar();
    await user.click(screen.getByRole("button", { name: "Application Menu" }));
    expect(await screen.findByRole("menuitem", { name: "Version: unknown" })).toBeInTheDocument();
  });

  it.each([
    ["Minimize", "plugin:window|minimize"],
    ["Maximize", "plugin:window|toggle_maximize"],
    ["Close", "plugin:window|close"],
  ])("%s calls %s; a failure becomes a toast", async (label, cmd) => {
    renderTitleBar();
    await userEvent.click(screen.getByRole("button", { name: label }));
    expect(host.callsOf(cmd)).toHaveLength(1);
    host.answers[cmd] = reject('window "main" is gone');
    await userEvent.click(screen.getByRole("button", { name: label }));
    await waitFor(() => expect(errors()).toContain(`Could not ${label.toLowerCase()} the window: window "main" is gone`));
  });

  it("the drag region is left to the host's runtime: a press or double press there asks nothing of the page's own", () => {
    const { container } = renderTitleBar();
    const region = container.querySelector("[data-drag-region]")!;
    fireEvent.mouseDown(region, { button: 0, detail: 1 });
    fireEvent.mouseDown(region, { button: 0, detail: 2 });
    expect(host.journal.filter((j) => j.startsWith("invoke:plugin:window"))).toEqual([]);
  });

  it("the window edges start a resize in their direction, and are gone while the window is maximised", async () => {
    let maximized = false;
    host.answers["plugin:window|is_maximized"] = () => maximized;
    const { container } = render(<ResizeEdges />);
    await waitFor(() => expect(host.callsOf("plugin:window|is_maximized")).toHaveLength(1));
    fireEvent.mouseDown(container.querySelector('[data-resize-edge="SouthEast"]')!, { button: 0 });
    fireEvent.mouseDown(container.querySelector('[data-resize-edge="West"]')!, { button: 0 });
    expect(host.callsOf("plugin:window|start_resize_dragging")).toEqual([{ value: "SouthEast" }, { value: "West" }]);
    maximized = true;
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(container.querySelector("[data-resize-edge]")).toBeNull());
    maximized = false;
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(container.querySelectorAll("[data-resize-edge]")).toHaveLength(8));
  });

  it("the window edges follow the host's state event when the page's resize came before the new state", async () => {
    // The page resized while the host still had the old state; only the state event follows.
    let maximized = false;
    host.answers["plugin:window|is_maximized"] = () => maximized;
    const { container } = render(<ResizeEdges />);
    await waitFor(() => expect(host.callsOf("plugin:window|is_maximized")).toHaveLength(1));
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(host.callsOf("plugin:window|is_maximized")).toHaveLength(2));
    maximized = true;
    act(() => host.emit(WINDOW_STATE_EVENT, { maximized: true }));
    await waitFor(() => expect(container.querySelector("[data-resize-edge]")).toBeNull());
    maximized = false;
    act(() => host.emit(WINDOW_STATE_EVENT, { maximized: false }));
    await waitFor(() => expect(container.querySelectorAll("[data-resize-edge]")).toHaveLength(8));
  });

  // The button is the title bar's way to Ctrl+Shift+Z: it undoes the HEAD commit, or says why not.
  it.each([
    ["with no repository open it says there is nothing to undo", () => applyStatePayload(noRepositoryPayload()), [], "No commit to undo"],
    ["with a repository open it undoes the HEAD commit", () => applyStatePayload(readyPayload()), [{ args: { commit_id: "a".repeat(40) } }], null],
    ["a refusal of the back end is told", () => {
      host.answers.undo_commit = reject({ Generic: "Another operation is running" });
      applyStatePayload(readyPayload());
    }, [{ args: { commit_id: "a".repeat(40) } }], "Undo failed: Another operation is running"],
  ])("Undo: %s", async (_name, arrange, sent, error) => {
    host.answers.undo_commit ??= () => null;
    act(() => arrange());
    renderTitleBar();
    await userEvent.click(screen.getByRole("button", { name: "Undo" }));
    await waitFor(() => expect(host.callsOf("undo_commit")).toEqual(sent));
    if (error) await waitFor(() => expect(errors()).toEqual([error]));
    else expect(errors()).toEqual([]);
  });
});

// An undo of a commit already on the upstream says so first, naming the commit and the upstream,
// and sends nothing until the user confirms.
describe("undo of a published commit", () => {
  const tracked = (ahead: number) =>
    readyPayload({
      available_branches: [
        { ...branchInfo("refs/heads/main"), upstreamId: "refs/remotes/origin/main", upstreamOid: oid("a"), ahead },
        branchInfo("refs/remotes/origin/main"),
      ],
      has_remotes: true,
    });
  const renderWithDialog = () =>
    render(
      <TooltipProvider>
        <TitleBar />
        <PublishedUndoDialog />
      </TooltipProvider>,
    );

  it.each([
    ["confirmed: the undo goes", 0, "Undo Anyway", [{ args: { commit_id: oid("a") } }]],
    ["cancelled: nothing goes", 0, "Cancel", []],
  ])("%s", async (_name, ahead, answer, sent) => {
    host.answers.undo_commit = () => null;
    act(() => applyStatePayload(tracked(ahead)));
    useDataCacheStore.getState().ingestCommitData([cachedCommit(oid("a"), { title: "Fix the parser" })], {});
    renderWithDialog();
    await userEvent.click(screen.getByRole("button", { name: "Undo" }));
    // Nothing is sent before the answer (an undo that acts at once has sent it by now).
    expect(host.callsOf("undo_commit")).toEqual([]);
    const dialog = await screen.findByRole("alertdialog", { name: "Undo a Published Commit?" });
    expect(dialog.textContent).toContain("Fix the parser");
    expect(dialog.textContent).toContain("aaaaaaa");
    expect(dialog.textContent).toContain("origin/main");
    await userEvent.click(screen.getByRole("button", { name: answer }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    await waitFor(() => expect(host.callsOf("undo_commit")).toEqual(sent));
  });

  it("a commit the upstream does not have yet is undone without a question", async () => {
    host.answers.undo_commit = () => null;
    act(() => applyStatePayload(tracked(1)));
    renderWithDialog();
    await userEvent.click(screen.getByRole("button", { name: "Undo" }));
    await waitFor(() => expect(host.callsOf("undo_commit")).toEqual([{ args: { commit_id: oid("a") } }]));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

describe("overlay and side panels", () => {
  const items = [
    { id: "1", searchText: "fetch from remote" },
    { id: "2", searchText: "push to remote" },
  ];

  function Panel({ onSelect = vi.fn() }: { onSelect?: (i: (typeof items)[number]) => void }) {
    const open = useUiStore((s) => s.activePanel === "commandPalette");
    return (
      <SearchablePanel
        isOpen={open}
        onClose={() => useUiStore.getState().setActivePanel("none")}
        items={items}
        renderItem={(i) => <span>{i.searchText}</span>}
        onItemSelect={onSelect}
        panelTitle="Commands"
        headerContent={<span>header row</span>}
      />
    );
  }

  it("filters its items, shows the no-results text with the query, and selects a clicked row", async () => {
    const onSelect = vi.fn();
    useUiStore.getState().setActivePanel("commandPalette");
    render(<Panel onSelect={onSelect} />);
    const search = screen.getByRole("textbox", { name: "Search..." });
    await userEvent.type(search, "psh");
    expect(screen.getByText("push to remote")).toBeInTheDocument();
    expect(screen.queryByText("fetch from remote")).toBeNull();
    await userEvent.click(screen.getByText("push to remote"));
    expect(onSelect).toHaveBeenCalledWith(items[1]);
    await userEvent.clear(search);
    await userEvent.type(search, "zzz");
    expect(screen.getByText('No results for "zzz"')).toBeInTheDocument();
    expect(screen.queryByText("header row")).toBeNull();
  });

  it("with no items at all it says so, never 'No results for' an empty query", () => {
    useUiStore.getState().setActivePanel("commandPalette");
    render(
      <SearchablePanel isOpen onClose={() => {}} items={[]} renderItem={() => null} onItemSelect={() => {}} panelTitle="Repository Hub" emptyText="No repositories yet" />,
    );
    expect(screen.getByText("No repositories yet")).toBeInTheDocument();
    expect(screen.queryByText(/No results for/)).toBeNull();
  });

  it("Escape or a click on the backdrop closes the panel, leaving the commit selection alone", async () => {
    useUiStore.getState().selectCommits("workspace", ["c1"]);
    useUiStore.getState().setActivePanel("commandPalette");
    const { container } = render(
      <>
        <OverlayLayer />
        <Panel />
      </>,
    );
    expect(screen.getByRole("complementary", { name: "Commands" })).toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    expect(useUiStore.getState().activePanel).toBe("none");
    expect(useUiStore.getState().selection.workspace).toEqual(["c1"]);
    expect(screen.queryByRole("complementary", { name: "Commands" })).toBeNull();
    act(() => useUiStore.getState().setActivePanel("options"));
    await userEvent.click(container.querySelector("[data-backdrop]")!);
    expect(useUiStore.getState().activePanel).toBe("none");
  });
});

describe("drag preview", () => {
  it.each([
    ["squash", 3, "Squash 3 commits"],
    ["cherry-pick", 1, "Cherry-pick 1 commit"],
    ["reorder-before", 2, "Reorder 2 commits"],
    ["reorder-after", 1, "Reorder 1 commit"],
    ["other", 2, null],
    [null, 2, null],
  ])("%s with %i commits: %s", (type, n, hint) => {
    expect(dropHint(type, n)).toBe(hint);
  });

  it("shows the first dragged commit that is cached, with the count badge and the hint", () => {
    useDataCacheStore.getState().ingestCommitData(
      [{ id: "k2", title: "Second", body: null, author: { name: "Ann", email: "a@x" }, committer: { name: "Ann", email: "a@x" }, timestamp: "2024-01-01T00:00:00Z", parent_oids: [], tree_id: "t" }],
      {},
    );
    const { container } = render(<DragOverlay />);
    expect(container.firstChild).toBeNull();
    act(() => {
      useUiStore.getState().startDrag(["k1", "k2", "k3"], "workspace");
      useUiStore.getState().setDropTarget({ id: "x", type: "squash" });
    });
    expect(screen.getByText("Second")).toBeInTheDocument();
    expect(screen.getByText("Ann")).toBeInTheDocument();
    expect(screen.getByText("3")).toBeInTheDocument();
    expect(screen.getByText("Squash 3 commits")).toBeInTheDocument();
  });
});

describe("error boundary", () => {
  it("shows the error screen; Try Again renders anew once the cause is gone; Relaunch restarts", async () => {
    host.answers["plugin:process|restart"] = () => null;
    let fail = true;
    function Child() {
      if (fail) throw new Error("boom");
      return <p>fine</p>;
    }
    render(
      <ErrorBoundary>
        <Child />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    expect(screen.getByText("boom")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Relaunch App" }));
    expect(host.callsOf("plugin:process|restart")).toHaveLength(1);
    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "Try Again" }));
    expect(screen.getByText("fine")).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("ErrorBoundary caught an error:", expect.any(Error), expect.anything());
  });
});

describe("workflow view", () => {
  it("places the four panels with the stored widths and stores new widths after a resize", async () => {
    const { WorkflowView } = await import("./MainView");
    const { useWorkspaceLayoutStore } = await import("@/stores/layoutStore");
    applyStatePayload(readyPayload());
    const { container } = render(<WorkflowView />);
    const ids = [...container.querySelectorAll("[data-panel-id]")].map((e) => e.getAttribute("data-panel-id"));
    expect(ids).toEqual(["workspace", "reference", "staging", "terminal"]);
    expect((container.querySelector('[data-panel-id="workspace"]') as HTMLElement).style.width).toBe("400px");
    act(() => useWorkspaceLayoutStore.getState().hydrateWorkspace({ panel_sizes: { workspace: 520 } }));
    expect((container.querySelector('[data-panel-id="workspace"]') as HTMLElement).style.width).toBe("520px");
    const handle = container.querySelectorAll('[role="separator"]')[0];
    fireEvent.mouseDown(handle, { clientX: 100 });
    fireEvent.mouseMove(window, { clientX: 130 });
    fireEvent.mouseUp(window);
    expect(useWorkspaceLayoutStore.getState().panelSizes.workspace).not.toBe(520);
  });
});

describe("the focus after the repository hub closes", () => {
  it("opened from the empty state's button, which the opening repository replaced, it goes to the title bar's repository button", async () => {
    const stopKeeper = startFocusKeeper();
    try {
      act(() => applyStatePayload(noRepositoryPayload()));
      function Frame() {
        const open = useUiStore((s) => s.activePanel === "repositoryHub");
        return (
          <TooltipProvider>
            <RepositorySelector />
            <HubView />
            <SidePanel isOpen={open} label="Repository Hub">
              <input aria-label="Search repositories" />
            </SidePanel>
          </TooltipProvider>
        );
      }
      render(<Frame />);
      const opener = screen.getByRole("button", { name: "Open or Clone Repository" });
      opener.focus();
      await userEvent.keyboard("{Enter}");
      expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search repositories" }));
      // A repository is chosen: it starts opening (the empty state goes) and the hub closes.
      act(() => applyStatePayload({ ...noRepositoryPayload(), app_repo_status: { type: "InitialOpening", path: "/w/project" } }));
      expect(opener.isConnected).toBe(false);
      act(() => useUiStore.getState().setActivePanel("none"));
      await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: /Select Repository/ })));
    } finally {
      stopKeeper();
    }
  });
});
