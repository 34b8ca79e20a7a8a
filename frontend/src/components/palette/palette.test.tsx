import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { branchInfo, cachedCommit as commit, noRepositoryPayload, oid, readyPayload } from "@/test-utils/statePayloads";
import { OptionsPanel } from "@/components/options/OptionsPanel";
import { TooltipProvider } from "@/components/ui/tooltip";
import { Dialog, DialogContent, DialogTitle } from "@/components/ui/dialog";
import { ItemContextMenu } from "@/components/ui/item-context-menu";
import { applyStatePayload } from "@/stores/appStateStore";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore } from "@/stores/uiStore";
import { CommandPalette } from "./CommandPalette";
import { SHORTCUTS_ATTRIBUTE, useGlobalShortcuts } from "./useGlobalShortcuts";

let host: FakeHost;
const ui = () => useUiStore.getState();
const toasts = (variant: string) => ui().notifications.filter((n) => n.variant === variant).map((n) => n.message);


function Harness() {
  useGlobalShortcuts();
  return (
    <TooltipProvider>
      <CommandPalette />
      <OptionsPanel />
      <input aria-label="Message" />
    </TooltipProvider>
  );
}

beforeEach(() => {
  resetStores();
  host = installFakeHost({
    fetch_from_remote: () => null,
    undo_commit: () => null,
    open_external_terminal: () => null,
  });
  muteConsole("error", "warn", "log", "debug");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

function setup(repository = true) {
  act(() =>
    applyStatePayload(
      repository
        ? readyPayload({
            // HEAD's commit is not on the upstream yet (one ahead): an undo asks nothing.
            available_branches: [
              { ...branchInfo("refs/heads/main"), upstreamId: "refs/remotes/fork/main", upstreamOid: oid("b"), ahead: 1 },
            ],
            has_remotes: true,
          })
        : noRepositoryPayload(),
    ),
  );
  render(<Harness />);
  return userEvent.setup();
}

const entryTitles = () =>
  within(screen.getByRole("complementary", { name: "Command Palette" }))
    .queryAllByRole("listitem")
    .map((row) => row.querySelector(".font-medium")?.textContent);

describe("global shortcuts", () => {
  it("the document element says when the shortcuts listen, and no longer once they are gone", () => {
    expect(document.documentElement.hasAttribute(SHORTCUTS_ATTRIBUTE)).toBe(false);
    setup();
    expect(document.documentElement.getAttribute(SHORTCUTS_ATTRIBUTE)).toBe("listening");
    cleanup();
    expect(document.documentElement.hasAttribute(SHORTCUTS_ATTRIBUTE)).toBe(false);
  });

  it("Ctrl+P toggles the palette, Ctrl+Shift+P does nothing, Ctrl+, replaces it with the options", async () => {
    const user = setup();
    await user.keyboard("{Control>}p{/Control}");
    expect(ui().activePanel).toBe("commandPalette");
    await user.keyboard("{Control>}p{/Control}");
    expect(ui().activePanel).toBe("none");
    await user.keyboard("{Control>}{Shift>}P{/Shift}{/Control}");
    expect(ui().activePanel).toBe("none");
    await user.keyboard("{Control>}p{/Control}");
    await user.keyboard("{Control>},{/Control}");
    expect(ui().activePanel).toBe("options");
    expect(screen.getByRole("complementary", { name: "Options" })).toBeInTheDocument();
  });

  it("without a repository: undo says there is nothing to undo, fetch shows the refusal", async () => {
    host.answers.fetch_from_remote = reject({ Generic: "No repository is currently open" });
    const user = setup(false);
    await user.keyboard("{Control>}{Shift>}Z{/Shift}{/Control}");
    expect(toasts("error")).toEqual(["No commit to undo"]);
    expect(host.callsOf("undo_commit")).toEqual([]);
    await user.keyboard("{Control>}{Shift>}F{/Shift}{/Control}");
    await vi.waitFor(() => expect(toasts("error")).toContain("Fetch failed: No repository is currently open"));
    expect(toasts("info")).toEqual(["Fetching from remote..."]);
  });

  it("fetch always asks for origin; undo sends the HEAD commit", async () => {
    const user = setup();
    await user.keyboard("{Control>}{Shift>}F{/Shift}{/Control}");
    expect(host.callsOf("fetch_from_remote")).toEqual([{ args: { remote_name: "" } }]);
    await user.keyboard("{Control>}{Shift>}Z{/Shift}{/Control}");
    expect(host.callsOf("undo_commit")).toEqual([{ args: { commit_id: oid("a") } }]);
    expect(toasts("info")).toEqual(["Fetching from remote...", "Undoing last commit..."]);
  });

  it("Ctrl+Shift+Z in a text field is the field's redo, not an undo of the last commit", async () => {
    const user = setup();
    await user.click(screen.getByRole("textbox", { name: "Message" }));
    const event = new KeyboardEvent("keydown", { key: "Z", ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
    act(() => void screen.getByRole("textbox", { name: "Message" }).dispatchEvent(event));
    expect(event.defaultPrevented).toBe(false);
    expect(host.callsOf("undo_commit")).toEqual([]);
    expect(toasts("info")).toEqual([]);
    // The other shortcuts act in a text field too.
    await user.keyboard("{Control>}p{/Control}");
    expect(ui().activePanel).toBe("commandPalette");
  });

  it.each([
    ["Ctrl+'", { key: "'", ctrlKey: true }, true],
    ["Ctrl+P", { key: "p", ctrlKey: true }, true],
    ["Ctrl+,", { key: ",", ctrlKey: true }, true],
    ["Ctrl+Shift+F", { key: "F", ctrlKey: true, shiftKey: true }, true],
    ["Ctrl+Shift+Z", { key: "Z", ctrlKey: true, shiftKey: true }, true],
    ["F2", { key: "F2" }, true],
    ["Escape", { key: "Escape" }, false],
    ["Ctrl+Shift+P", { key: "P", ctrlKey: true, shiftKey: true }, false],
  ])("%s: browser default prevented %s", (_name, init, prevented) => {
    setup();
    const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    act(() => void document.body.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(prevented);
  });

  it("Escape closes the side panel and keeps the selection; a second Escape clears it", async () => {
    const user = setup();
    act(() => ui().selectCommits("workspace", [oid("a")]));
    act(() => ui().setActivePanel("options"));
    await user.keyboard("{Escape}");
    expect(ui().activePanel).toBe("none");
    expect(ui().selection.workspace).toEqual([oid("a")]);
    await user.keyboard("{Escape}");
    expect(ui().selection.workspace).toEqual([]);
    expect(ui().specialSelection).toBe("uncommitted");
  });

  it.each([
    ["one commit in the workspace pane", [oid("c")], [], "workspace"],
    ["one commit in the reference pane", [], [oid("c")], "reference"],
    ["two commits", [oid("c"), oid("d")], [], null],
    ["one in each pane", [oid("c")], [oid("d")], null],
    ["a commit not in the cache", [oid("e")], [], null],
  ])("F2 with %s", async (_name, workspace, reference, pane) => {
    const user = setup();
    act(() => {
      useDataCacheStore.getState().ingestCommitData([commit(oid("c")), commit(oid("d"))], {});
      useUiStore.setState({ selection: { workspace, reference } });
    });
    await user.keyboard("{F2}");
    const intent = ui().splitCommitIntent;
    expect(intent ? [intent.pane, intent.commit.id] : null).toEqual(pane ? [pane, oid("c")] : null);
  });

  it("Ctrl+' opens the terminal; when none can be started the user is told why", async () => {
    const refusal = "Failed to open terminal: no terminal program found on PATH (looked for x-terminal-emulator, xterm)";
    host.answers.open_external_terminal = reject({ Generic: refusal });
    const user = setup();
    await user.keyboard("{Control>}'{/Control}");
    expect(host.callsOf("open_external_terminal")).toEqual([{}]);
    await new Promise((r) => setTimeout(r, 0));
    expect(toasts("error")).toEqual([refusal]);
  });

  it("an Escape that closes a dialog or a menu goes no further: the selection and split mode stay", async () => {
    const user = setup();
    act(() => {
      useDataCacheStore.getState().ingestCommitData([commit(oid("c"))], {});
      useUiStore.setState({ selection: { workspace: [oid("c")], reference: [] } });
    });
    await user.keyboard("{F2}");
    expect(ui().splitCommitIntent?.commit.id).toBe(oid("c"));
    const keeps = () => {
      expect(ui().selection.workspace).toEqual([oid("c")]);
      expect(ui().splitCommitIntent?.commit.id).toBe(oid("c"));
    };
    // A dialog.
    const dialog = render(
      <Dialog open onOpenChange={() => dialog.unmount()}>
        <DialogContent>
          <DialogTitle>Question</DialogTitle>
        </DialogContent>
      </Dialog>,
    );
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Question" })).toBeNull();
    keeps();
    // A menu over the open palette: the first Escape closes the menu only, the second the palette.
    act(() => ui().setActivePanel("commandPalette"));
    render(
      <ItemContextMenu items={[{ label: "Do it" }]}>
        <div>target</div>
      </ItemContextMenu>,
    );
    act(() => void screen.getByText("target").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    await screen.findByRole("menuitem", { name: "Do it" });
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menuitem", { name: "Do it" })).toBeNull();
    expect(ui().activePanel).toBe("commandPalette");
    await user.keyboard("{Escape}");
    expect(ui().activePanel).toBe("none");
    keeps();
    // Escape in a text field is the field's.
    await user.click(screen.getByRole("textbox", { name: "Message" }));
    await user.keyboard("{Escape}");
    keeps();
  });
});

describe("command palette", () => {
  it("Ctrl+P puts the focus in the palette; arrows and Enter choose an entry by keyboard alone", async () => {
    const user = setup();
    await user.click(screen.getByRole("textbox", { name: "Message" }));
    await user.keyboard("{Control>}p{/Control}");
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Search commands..."));
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement?.textContent).toContain("Commit Changes");
    await user.keyboard("{ArrowDown}{ArrowDown}{ArrowUp}{Enter}");
    expect(toasts("info")).toEqual(['"Stage All Files" is not yet implemented']);
    expect(ui().activePanel).toBe("none");
    // The entry ran, the palette closed: the focus is back where the palette was opened.
    const message = screen.getByRole("textbox", { name: "Message" });
    expect(document.activeElement).toBe(message);
    // Typing a filter and Enter runs the first entry that passes it.
    await user.keyboard("{Control>}p{/Control}");
    await user.keyboard("{Control>}a{/Control}fch{Enter}");
    expect(host.callsOf("fetch_from_remote")).toEqual([{ args: { remote_name: "" } }]);
    expect(document.activeElement).toBe(message);
    // Space on a row chooses it too; the panel it opens has the focus, and Escape gives it back.
    await user.keyboard("{Control>}p{/Control}");
    await user.keyboard("{Control>}a{/Control}{Backspace}{ArrowDown}{End} ");
    expect(ui().activePanel).toBe("options");
    expect(screen.getByRole("complementary", { name: "Options" }).contains(document.activeElement)).toBe(true);
    await user.keyboard("{Escape}");
    expect(ui().activePanel).toBe("none");
    expect(document.activeElement).toBe(message);
  });

  it("a placeholder entry says so and closes the palette", async () => {
    const user = setup();
    act(() => ui().setActivePanel("commandPalette"));
    await user.click(screen.getByText("Commit Changes"));
    expect(toasts("info")).toEqual(['"Commit Changes" is not yet implemented']);
    expect(ui().activePanel).toBe("none");
  });

  it("Toggle Settings opens the Options panel; Toggle Command Palette closes the palette", async () => {
    const user = setup();
    act(() => ui().setActivePanel("commandPalette"));
    await user.click(screen.getByText("Toggle Settings"));
    expect(ui().activePanel).toBe("options");
    act(() => ui().setActivePanel("commandPalette"));
    await user.click(screen.getByText("Toggle Command Palette"));
    expect(ui().activePanel).toBe("none");
  });

  it("Fetch Changes fetches origin and closes the palette", async () => {
    const user = setup();
    act(() => ui().setActivePanel("commandPalette"));
    await user.click(screen.getByText("Fetch Changes"));
    expect(host.callsOf("fetch_from_remote")).toEqual([{ args: { remote_name: "" } }]);
    expect(ui().activePanel).toBe("none");
  });

  it("the filter fch keeps Fetch Changes, and the filter stays between openings", async () => {
    const user = setup();
    act(() => ui().setActivePanel("commandPalette"));
    await user.type(screen.getByPlaceholderText("Search commands..."), "fch");
    expect(entryTitles()).toContain("Fetch Changes");
    expect(entryTitles()).not.toContain("Create Branch");
    act(() => ui().setActivePanel("none"));
    act(() => ui().setActivePanel("commandPalette"));
    expect(screen.getByPlaceholderText("Search commands...")).toHaveValue("fch");
  });
});
