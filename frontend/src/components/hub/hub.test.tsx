import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { RepositoryEntry } from "@/types/contracts";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { noRepositoryPayload, readyPayload } from "@/test-utils/statePayloads";
import { TooltipProvider } from "@/components/ui/tooltip";
import { applyStatePayload } from "@/stores/appStateStore";
import { useUiStore } from "@/stores/uiStore";
import { createTarget, hubRows, pickerStartFolder, relativeTime } from "./hubRows";
import { FINISHED_CARD_MS, useCloneCompletion } from "./cloneCompletion";
import { RepositoryHub } from "./RepositoryHub";

let host: FakeHost;
const toasts = (variant: string) =>
  useUiStore.getState().notifications.filter((n) => n.variant === variant).map((n) => n.message);

const known = (path: string, last_opened = 1): RepositoryEntry => ({ status: "Known", path, last_opened });
const active = (path: string, last_opened = 1): RepositoryEntry => ({ status: "Active", path, last_opened });
const cloning = (path: string, operation_id: string, progress_percent: number): RepositoryEntry => ({
  status: "Provisioning",
  path,
  operation_id,
  operation_type: "Clone",
  progress_percent,
  current_step: "Receiving objects",
});

beforeEach(() => {
  resetStores();
  host = installFakeHost({
    open_repository: () => null,
    add_repository_to_list: () => null,
    remove_repository_from_list: () => null,
    clone_repository: () => "V1StGXR8_Z5jdHi6B-myT",
    create_repository: () => null,
    cancel_lifecycle_operation: () => null,
    "plugin:dialog|open": () => "/picked/folder/",
  });
  muteConsole("error", "warn", "log", "debug");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

function setEntries(entries: RepositoryEntry[], openPath: string | null = null) {
  act(() =>
    applyStatePayload(
      openPath
        ? { ...readyPayload({ repository_path: openPath }), repository_entries: entries }
        : { ...noRepositoryPayload(), repository_entries: entries },
    ),
  );
}

function renderHub(entries: RepositoryEntry[], openPath: string | null = null) {
  setEntries(entries, openPath);
  act(() => useUiStore.getState().setActivePanel("repositoryHub"));
  return render(
    <TooltipProvider>
      <RepositoryHub />
    </TooltipProvider>,
  );
}

const hub = () => screen.getByRole("complementary", { name: "Repository Hub" });
const rowNames = () =>
  within(hub())
    .queryAllByRole("listitem")
    .map((row) => row.title || row.querySelector("[title]")?.getAttribute("title"));

describe("hub rows", () => {
  const now = Date.UTC(2025, 0, 10, 12, 0, 0);
  const secs = (ms: number) => (now - ms) / 1000;
  it.each([
    [secs(59_000), "Just now"],
    [secs(5 * 60_000), "5m ago"],
    [secs(60 * 60_000), "1h ago"],
    [secs(25 * 3_600_000), "1d ago"],
  ])("opened at %s: %s", (lastOpened, text) => {
    expect(relativeTime(lastOpened, now)).toBe(text);
  });

  it("keep the back end's order and leave out clones in progress", () => {
    const rows = hubRows([cloning("/w/new", "op", 0.1), active("/w/b", 5), known("/w/c", 9), known("/w/a", 2)]);
    expect(rows.map((r) => [r.name, r.isActive])).toEqual([
      ["b", true],
      ["c", false],
      ["a", false],
    ]);
  });

  it.each([
    ["the parent of the first known repository", [cloning("/x/new", "op", 0), known("/home/me/src/app")], "/home/me/src"],
    ["a repository at the root", [known("/repo")], "/"],
    ["no known repository", [cloning("/x/new", "op", 0)], undefined],
  ])("the folder picker starts in %s", (_name, entries, folder) => {
    expect(pickerStartFolder(entries as RepositoryEntry[])).toBe(folder);
  });

  it.each([
    ["/home/me/", "proj", "/home/me/proj"],
    ["/", "proj", "/proj"],
    ["/home/me", "proj", "/home/me/proj"],
    ["/w/back\\slash", "p", "/w/back\\slash/p"],
  ])("a project %s + %s is created at %s", (parent, name, target) => {
    expect(createTarget(parent, name)).toBe(target);
  });
});

describe("repository hub", () => {
  it("filters by folder name and by parent folder, and starts unfiltered each time it opens", async () => {
    const user = userEvent.setup();
    const { rerender } = renderHub([known("/srv/work/alpha"), known("/srv/work/beta"), known("/home/me/gamma")]);
    expect(rowNames()).toEqual(["/srv/work/alpha", "/srv/work/beta", "/home/me/gamma"]);
    await user.type(screen.getByPlaceholderText("Filter repositories..."), "work");
    expect(rowNames()).toEqual(["/srv/work/alpha", "/srv/work/beta"]);
    await user.clear(screen.getByPlaceholderText("Filter repositories..."));
    await user.type(screen.getByPlaceholderText("Filter repositories..."), "gamma");
    expect(rowNames()).toEqual(["/home/me/gamma"]);

    act(() => useUiStore.getState().setActivePanel("none"));
    rerender(<TooltipProvider><RepositoryHub /></TooltipProvider>);
    expect(screen.queryByRole("complementary")).toBeNull();
    act(() => useUiStore.getState().setActivePanel("repositoryHub"));
    expect(screen.getByPlaceholderText("Filter repositories...")).toHaveValue("");
    expect(rowNames()).toHaveLength(3);
  });

  it("marks the open repository by its exact path", () => {
    renderHub([active("/w/Demo"), known("/w/demo")], "/w/demo/");
    const rows = within(hub()).getAllByRole("listitem");
    expect(rows[0].querySelector("[aria-current]")).toBeNull();
    expect(rows[1].querySelector("[aria-current]")).not.toBeNull();
  });

  it("a click closes the hub, then opens the repository; a refusal is shown once, with one prefix", async () => {
    const user = userEvent.setup();
    const reason = "Failed to open repository: failed to resolve path '/w/two': No such file or directory";
    host.answers.open_repository = () => {
      expect(useUiStore.getState().activePanel).toBe("none");
      throw { Generic: reason };
    };
    renderHub([known("/w/one"), known("/w/two")]);
    await user.click(screen.getByText("two"));
    expect(host.callsOf("open_repository")).toEqual([{ path: "/w/two" }]);
    await vi.waitFor(() => expect(toasts("error")).toEqual([reason]));
  });

  it("removes a repository through its context menu", async () => {
    const user = userEvent.setup();
    renderHub([known("/w/one"), known("/w/two")]);
    fireEvent.contextMenu(screen.getByText("one"), { clientX: 5, clientY: 5 });
    await user.click(await screen.findByRole("menuitem", { name: "Remove from list" }));
    expect(host.calls).toEqual([{ cmd: "remove_repository_from_list", args: { path: "/w/one" } }]);
  });

  it("lists clones in progress with their progress, and cancels one by its operation id", async () => {
    const user = userEvent.setup();
    renderHub([cloning("/w/big", "op-big", 0.426), known("/w/one")]);
    const section = screen.getByRole("region", { name: "Background Operations" });
    const card = within(section).getByRole("group", { name: "big" });
    expect(card).toHaveTextContent("Receiving objects");
    expect(card).toHaveTextContent("43%");
    await user.click(within(card).getByRole("button", { name: "Cancel operation" }));
    expect(host.calls).toEqual([{ cmd: "cancel_lifecycle_operation", args: { operationId: "op-big" } }]);
    // The card follows the broadcasts until the back end drops the entry.
    expect(screen.getByRole("group", { name: "big" })).toBeInTheDocument();
    setEntries([known("/w/one")]);
    expect(screen.queryByRole("region", { name: "Background Operations" })).toBeNull();
  });

  it("draws a clone that ended well at 100% for a moment and names it in a notice; a failed one just goes", () => {
    vi.useFakeTimers();
    try {
      function Followed() {
        useCloneCompletion();
        return <RepositoryHub />;
      }
      setEntries([cloning("/w/big", "op-big", 0.99), cloning("/w/bad", "op-bad", 0.5), known("/w/one")]);
      act(() => useUiStore.getState().setActivePanel("repositoryHub"));
      render(
        <TooltipProvider>
          <Followed />
        </TooltipProvider>,
      );
      // The back end drops both entries; only the good clone is listed as a repository.
      setEntries([known("/w/big"), known("/w/one")]);
      const card = within(screen.getByRole("region", { name: "Background Operations" })).getByRole("group", { name: "big" });
      expect(card).toHaveTextContent("Clone completed");
      expect(within(card).getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
      expect(within(card).queryByRole("button", { name: "Cancel operation" })).toBeNull();
      expect(screen.queryByRole("group", { name: "bad" })).toBeNull();
      expect(toasts("success")).toEqual(["Repository cloned: big"]);
      act(() => vi.advanceTimersByTime(FINISHED_CARD_MS));
      expect(screen.queryByRole("region", { name: "Background Operations" })).toBeNull();
      // Later broadcasts tell nothing again.
      setEntries([known("/w/big"), known("/w/one", 2)]);
      expect(toasts("success")).toEqual(["Repository cloned: big"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("add repository", () => {
  async function openAdd(entries: RepositoryEntry[], tab?: string) {
    const user = userEvent.setup();
    renderHub(entries);
    await user.click(within(hub()).getByRole("button", { name: "Add" }));
    if (tab) await user.click(screen.getByRole("tab", { name: tab }));
    return user;
  }
  const add = () => screen.getByRole("complementary", { name: "Add Repository" });

  it("by keyboard: Enter on Add puts the focus in the form's first field; Cancel gives it back to Add", async () => {
    const user = userEvent.setup();
    renderHub([known("/w/one")]);
    within(hub()).getByRole("button", { name: "Add" }).focus();
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(screen.getByLabelText("Repository Path"));
    await user.click(within(add()).getByRole("button", { name: "Cancel" }));
    expect(document.activeElement).toBe(within(hub()).getByRole("button", { name: "Add" }));
  });

  it("Enter in a field submits the tab as its button does, and only when the button is enabled", async () => {
    const user = await openAdd([]);
    const field = screen.getByLabelText("Repository Path");
    await user.type(field, "{Enter}");
    expect(host.calls).toEqual([]);
    await user.type(field, "/w/typed{Enter}");
    await vi.waitFor(() => expect(host.calls.map((c) => c.cmd)).toEqual(["add_repository_to_list", "open_repository"]));
    expect(host.callsOf("open_repository")).toEqual([{ path: "/w/typed" }]);

    // Clone: the URL alone is not enough; with both fields Enter starts it.
    await user.click(within(hub()).getByRole("button", { name: "Add" }));
    await user.click(screen.getByRole("tab", { name: "Clone from URL" }));
    await user.type(screen.getByLabelText("Repository URL"), "file:///srv/origin.git{Enter}");
    expect(host.callsOf("clone_repository")).toEqual([]);
    await user.type(screen.getByLabelText("Repository Path"), "/w/target{Enter}");
    await vi.waitFor(() => expect(host.callsOf("clone_repository")).toHaveLength(1));
  });

  it("opening a listed path does not add it again but opens it; another letter case is a new path", async () => {
    const user = await openAdd([known("/w/demo")]);
    await user.type(screen.getByLabelText("Repository Path"), "/w/demo/");
    await user.click(screen.getByRole("button", { name: "Open Repository" }));
    await vi.waitFor(() => expect(host.calls.map((c) => c.cmd)).toEqual(["open_repository"]));
    expect(host.callsOf("open_repository")).toEqual([{ path: "/w/demo" }]);
    expect(toasts("info")).toEqual(["Repository already in list"]);
    // Back on the list, the hub still open.
    await vi.waitFor(() => expect(hub()).toBeInTheDocument());

    await user.click(within(hub()).getByRole("button", { name: "Add" }));
    await user.type(screen.getByLabelText("Repository Path"), "/w/Demo");
    await user.click(screen.getByRole("button", { name: "Open Repository" }));
    await vi.waitFor(() => expect(host.calls.map((c) => c.cmd)).toEqual(["open_repository", "add_repository_to_list", "open_repository"]));
    expect(host.callsOf("add_repository_to_list")).toEqual([{ path: "/w/Demo" }]);
  });

  it("a failed add stops before opening; a failed open keeps the form", async () => {
    host.answers.add_repository_to_list = reject({ Generic: "cannot save" });
    const user = await openAdd([]);
    const field = screen.getByLabelText("Repository Path");
    await user.type(field, "/w/x");
    await user.click(screen.getByRole("button", { name: "Open Repository" }));
    await vi.waitFor(() => expect(toasts("error")).toEqual(["Failed to add repository: cannot save"]));
    expect(host.callsOf("open_repository")).toEqual([]);

    // A refusal that already names what failed is shown as it stands.
    useUiStore.setState({ notifications: [] });
    host.answers.add_repository_to_list = reject({ Generic: "Failed to add repository: /w/x does not exist" });
    await user.click(screen.getByRole("button", { name: "Open Repository" }));
    await vi.waitFor(() => expect(toasts("error")).toEqual(["Failed to add repository: /w/x does not exist"]));
    expect(host.callsOf("open_repository")).toEqual([]);

    host.answers.add_repository_to_list = () => null;
    host.answers.open_repository = reject({ Generic: "Cannot switch to repository that is currently being cloned" });
    await user.click(screen.getByRole("button", { name: "Open Repository" }));
    await vi.waitFor(() =>
      expect(toasts("error")).toContain("Failed to open repository: Cannot switch to repository that is currently being cloned"),
    );
    expect(add()).toBeInTheDocument();
    expect(screen.getByLabelText("Repository Path")).toHaveValue("/w/x");
  });

  it("clone needs both fields, starts the clone and returns to the list", async () => {
    const user = await openAdd([], "Clone from URL");
    const clone = screen.getByRole("button", { name: "Clone Repository" });
    await user.type(screen.getByLabelText("Repository URL"), "file:///srv/origin.git");
    expect(clone).toHaveAttribute("aria-disabled", "true");
    await user.clear(screen.getByLabelText("Repository URL"));
    await user.type(screen.getByLabelText("Repository Path"), "/w/copy/");
    expect(clone).toHaveAttribute("aria-disabled", "true");
    await user.type(screen.getByLabelText("Repository URL"), "file:///srv/origin.git");
    await user.click(clone);
    await vi.waitFor(() => expect(hub()).toBeInTheDocument());
    expect(host.callsOf("clone_repository")).toEqual([{ url: "file:///srv/origin.git", targetPath: "/w/copy" }]);
    expect(toasts("success")).toEqual(["Clone started: file:///srv/origin.git"]);
  });

  it("a refused clone stays in the form with the refusal", async () => {
    host.answers.clone_repository = reject({ Generic: "Target directory is not empty. Git cannot clone into a non-empty directory." });
    const user = await openAdd([], "Clone from URL");
    await user.type(screen.getByLabelText("Repository Path"), "/w/full");
    await user.type(screen.getByLabelText("Repository URL"), "file:///srv/o.git");
    await user.click(screen.getByRole("button", { name: "Clone Repository" }));
    await vi.waitFor(() =>
      expect(toasts("error")).toEqual(["Failed to start clone: Target directory is not empty. Git cannot clone into a non-empty directory."]),
    );
    expect(screen.getByLabelText("Repository URL")).toHaveValue("file:///srv/o.git");
  });

  it("create joins parent and name; an exact listed path blocks it", async () => {
    const user = await openAdd([known("/w/taken")], "Create New");
    await user.type(screen.getByLabelText("Repository Path"), "/w/");
    await user.type(screen.getByLabelText("Project Name"), "taken");
    expect(add()).toHaveTextContent("The project will be created at: /w/taken");
    await user.click(screen.getByRole("button", { name: "Create Repository" }));
    expect(toasts("error")).toEqual(["A repository at this path already exists in the list"]);
    expect(host.calls).toEqual([]);

    await user.type(screen.getByLabelText("Project Name"), "2");
    await user.click(screen.getByRole("button", { name: "Create Repository" }));
    await vi.waitFor(() => expect(toasts("success")).toEqual(["Repository created at /w/taken2"]));
    expect(host.callsOf("create_repository")).toEqual([{ targetPath: "/w/taken2" }]);
  });

  it("switching tabs keeps what was typed; Choose starts in the first repository's folder", async () => {
    const user = await openAdd([known("/home/me/src/app")], "Clone from URL");
    await user.type(screen.getByLabelText("Repository URL"), "file:///o.git");
    await user.click(screen.getByRole("tab", { name: "Create New" }));
    await user.click(screen.getByRole("button", { name: "Choose" }));
    await vi.waitFor(() => expect(screen.getByLabelText("Repository Path")).toHaveValue("/picked/folder"));
    expect(host.callsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Select Repository Folder", defaultPath: "/home/me/src" } },
    ]);
    host.answers["plugin:dialog|open"] = () => null;
    await user.click(screen.getByRole("button", { name: "Choose" }));
    expect(screen.getByLabelText("Repository Path")).toHaveValue("/picked/folder");
    await user.click(screen.getByRole("tab", { name: "Clone from URL" }));
    expect(screen.getByLabelText("Repository URL")).toHaveValue("file:///o.git");
  });

  it("placeholders are Linux paths", async () => {
    await openAdd([]);
    expect(screen.getByLabelText("Repository Path").getAttribute("placeholder")).toMatch(/^\/home\//);
  });
});
