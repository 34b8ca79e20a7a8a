import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { BranchInfo, ChangedFile, HeadState, ProcessorStatus } from "@/types/contracts";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { branchInfo, oid, readyPayload } from "@/test-utils/statePayloads";
import { startFocusKeeper } from "@/components/ui/focusKeeper";
import { TooltipProvider } from "@/components/ui/tooltip";
import { applyStatePayload } from "@/stores/appStateStore";
import { useUiStore } from "@/stores/uiStore";
import { SyncButton } from "./SyncButton";
import { PUBLISH_REPOSITORY_NOTICE } from "./useSyncActions";

let host: FakeHost;
const toasts = (variant: string) =>
  useUiStore.getState().notifications.filter((n) => n.variant === variant).map((n) => n.message);

beforeEach(() => {
  resetStores();
  host = installFakeHost({
    push_to_remote: () => null,
    fetch_from_remote: () => null,
    fast_forward_branch: () => null,
    reset_branch_to_ref: () => null,
    rebase_branch: () => null,
    merge_branch: () => null,
  });
  muteConsole("error", "warn", "log", "debug");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

const main = (over: Partial<BranchInfo> = {}): BranchInfo => ({ ...branchInfo("refs/heads/main"), ...over });
const tracking = (ahead: number | null, behind: number | null, upstreamId = "refs/remotes/origin/main", remote = "origin", pushRemote = remote) =>
  main({ upstreamId, upstreamOid: oid("b"), ahead, behind, remoteName: remote, pushRemoteName: pushRemote });

interface Setup {
  branch?: BranchInfo;
  head?: HeadState;
  hasRemotes?: boolean;
  processor?: ProcessorStatus;
  files?: ChangedFile[];
  signedIn?: boolean;
}

function setState({ branch = main(), head, hasRemotes = true, processor = "Idle", files = [], signedIn = true }: Setup) {
  act(() =>
    applyStatePayload({
      ...readyPayload(
        { available_branches: [branch], has_remotes: hasRemotes, files, ...(head ? { workspace_head: head } : {}) },
        processor,
      ),
      app_settings: { authenticated_accounts: signedIn ? [{ host: "github.com", username: "octo" }] : [] },
    }),
  );
}

function renderButton(setup: Setup = {}) {
  setState(setup);
  return render(
    <TooltipProvider>
      <SyncButton />
    </TooltipProvider>,
  );
}

const mainButton = () => within(document.querySelector("[data-sync-button]") as HTMLElement).getAllByRole("button")[0];

async function menuLabels(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: "More sync actions" }));
  const menu = await screen.findByRole("menu");
  const labels = within(menu)
    .queryAllByRole("menuitem")
    .map((item) => item.textContent);
  await user.keyboard("{Escape}");
  return labels;
}

const busy: ProcessorStatus = {
  Busy: { metadata: { op_key: "k", context: { type: "FetchFromRemote" } as never, is_cancellable: true }, progress: null },
};
const paused = {
  Paused: {
    metadata: { op_key: "k", context: { type: "CherryPick" }, is_cancellable: true },
    progress: null,
    filesystem_changed: false,
    reason: { InMemConflict: { current_step: 1, total_steps: 2 } },
  },
} as never as ProcessorStatus;
const locked = { Locked: { reason: { Generic: "stuck" } } } as never as ProcessorStatus;
const detached: HeadState = { type: "DetachedHead", head_oid: oid("a") };

describe("sync button", () => {
  it.each<[string, Setup, string, string[], boolean]>([
    ["no upstream: publish to origin even when the remote has another name", { branch: main() }, "Publish to origin", ["Fetch"], false],
    ["no upstream: publish to the push remote the back end names", { branch: main({ pushRemoteName: "up" }) }, "Publish to up", ["Fetch"], false],
    ["ahead", { branch: tracking(1, 0) }, "Push", ["Fetch", "Force Push"], false],
    ["behind", { branch: tracking(0, 2) }, "Pull (Fast-forward)", ["Fetch"], false],
    ["2 ahead, 3 behind", { branch: tracking(2, 3) }, "Pull (Rebase)", ["Fetch", "Pull (Merge Commit)", "Force Push", "Reset to remote"], false],
    ["up to date", { branch: tracking(0, 0) }, "Up to date", ["Fetch", "Force Push"], true],
    // The back end could not count (a commit on the way cannot be read): never shown as up to date.
    ["counts unknown", { branch: tracking(null, null) }, "Fetch", ["Push", "Force Push"], false],
    ["an operation runs", { branch: tracking(1, 0), processor: busy }, "Processing...", [], true],
    ["paused on a conflict: waiting for the user, not processing", { branch: tracking(1, 0), processor: paused }, "Resolve conflicts to continue", [], true],
    ["locked", { branch: tracking(1, 0), processor: locked }, "Processing...", [], true],
    ["detached HEAD", { branch: tracking(1, 0), head: detached }, "Fetch", [], false],
    ["no remotes", { branch: tracking(1, 0), hasRemotes: false }, "Publish Repository", [], false],
  ])("%s", async (_name, setup, label, menu, disabled) => {
    const user = userEvent.setup();
    renderButton(setup);
    expect(mainButton()).toHaveTextContent(label);
    if (disabled) expect(mainButton()).toHaveAttribute("aria-disabled", "true");
    else expect(mainButton()).not.toHaveAttribute("aria-disabled");
    expect(await menuLabels(user)).toEqual(menu);
  });

  it.each<[string, Setup, string, Record<string, unknown>]>([
    // The back end resolves the remote when the command runs: the page names none.
    ["publish", { branch: main() }, "push_to_remote", { args: { remote_name: "", mode: "Default", set_upstream: true } }],
    ["push", { branch: tracking(1, 0, "refs/remotes/fork/main", "fork") }, "push_to_remote", { args: { remote_name: "", mode: "Default", set_upstream: false } }],
    ["fast-forward on a clean tree", { branch: tracking(0, 1) }, "fast_forward_branch", { args: { branch_to_update: "refs/heads/main", target_ref: "refs/remotes/origin/main" } }],
    ["pull by rebase", { branch: tracking(2, 3) }, "rebase_branch", { args: { base_branch_ref: "refs/remotes/origin/main", branch_to_rebase_ref: "refs/heads/main" } }],
    ["fetch on a detached HEAD", { head: detached }, "fetch_from_remote", { args: { remote_name: "" } }],
  ])("the main button sends: %s", async (_name, setup, command, args) => {
    const user = userEvent.setup();
    renderButton(setup);
    await user.click(mainButton());
    expect(host.calls.map((c) => c.cmd)).toEqual([command]);
    expect(host.callsOf(command)[0]).toEqual(args);
  });

  it.each([
    ["Pull (Merge Commit)", "merge_branch", { args: { source_branch_ref: "refs/remotes/origin/main", target_branch_ref: "refs/heads/main" } }],
    ["Reset to remote", "reset_branch_to_ref", { args: { branch_to_reset: "refs/heads/main", target_ref: "refs/remotes/origin/main" } }],
    ["Fetch", "fetch_from_remote", { args: { remote_name: "" } }],
  ])("the menu entry %s sends %s", async (label, command, args) => {
    const user = userEvent.setup();
    renderButton({ branch: tracking(2, 3) });
    await user.click(screen.getByRole("button", { name: "More sync actions" }));
    await user.click(await screen.findByRole("menuitem", { name: label }));
    expect(host.calls.map((c) => c.cmd)).toEqual([command]);
    expect(host.callsOf(command)[0]).toEqual(args);
  });

  it("Publish Repository only says how to add a remote", async () => {
    const user = userEvent.setup();
    renderButton({ hasRemotes: false });
    await user.click(mainButton());
    expect(host.calls).toEqual([]);
    expect(toasts("info")).toEqual([PUBLISH_REPOSITORY_NOTICE]);
  });

  it("fast-forward with uncommitted changes opens the dirty-workspace guard instead of sending", async () => {
    const user = userEvent.setup();
    const file = { path: "a.txt", old_path: null, change_type: "Modified", content_hash: null, conflict_status: "None", before_size_bytes: 1, after_size_bytes: 2, is_submodule: false } as never as ChangedFile;
    renderButton({ branch: tracking(0, 1), files: [file] });
    await user.click(mainButton());
    expect(host.calls).toEqual([]);
    expect(useUiStore.getState().dirtyWorkspaceContext).toEqual({
      intendedAction: "other",
      payload: { operation: "fast_forward", branch_to_update: "refs/heads/main", target_ref: "refs/remotes/origin/main" },
    });
  });

  it("force push asks first: cancel sends nothing, confirm sends one force-with-lease push", async () => {
    const user = userEvent.setup();
    renderButton({ branch: tracking(1, 0, "refs/tracking/origin/main", "origin", "fork") });
    const openDialog = async () => {
      await user.click(screen.getByRole("button", { name: "More sync actions" }));
      await user.click(await screen.findByRole("menuitem", { name: "Force Push" }));
      return screen.findByRole("alertdialog", { name: "Confirm Force Push" });
    };
    let dialog = await openDialog();
    expect(dialog).toHaveTextContent("You are about to force push branch main to fork.");
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    dialog = await openDialog();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(host.calls).toEqual([]);

    dialog = await openDialog();
    await user.click(within(dialog).getByRole("button", { name: "Force Push" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(host.calls).toEqual([{ cmd: "push_to_remote", args: { args: { remote_name: "", mode: "ForceWithLease", set_upstream: false } } }]);
  });

  it("the focus stays where the user pressed: on Push while it runs and after, and back on the menu button after a force push", async () => {
    const stopKeeper = startFocusKeeper();
    try {
      const user = userEvent.setup();
      renderButton({ branch: tracking(1, 0) });
      const push = mainButton();
      push.focus();
      await user.keyboard("{Enter}");
      expect(host.callsOf("push_to_remote")).toHaveLength(1);
      setState({ branch: tracking(1, 0), processor: busy });
      expect(mainButton()).toBe(push);
      expect(push).toHaveTextContent("Processing...");
      expect(push).toHaveAttribute("aria-disabled", "true");
      expect(document.activeElement).toBe(push);
      // Refused while it runs, by key and by click.
      await user.keyboard("{Enter}");
      expect(host.callsOf("push_to_remote")).toHaveLength(1);
      setState({ branch: tracking(0, 0) });
      expect(document.activeElement).toBe(push);

      // Diverged: the confirmation's button goes with its dialog; the focus goes back to the menu button.
      setState({ branch: tracking(1, 1) });
      const more = screen.getByRole("button", { name: "More sync actions" });
      more.focus();
      await user.keyboard("{Enter}");
      await user.click(await screen.findByRole("menuitem", { name: "Force Push" }));
      const dialog = await screen.findByRole("alertdialog", { name: "Confirm Force Push" });
      within(dialog).getByRole("button", { name: "Force Push" }).focus();
      await user.keyboard("{Enter}");
      expect(screen.queryByRole("alertdialog")).toBeNull();
      setState({ branch: tracking(1, 1), processor: busy });
      await vi.waitFor(() => expect(document.activeElement).toBe(more));
    } finally {
      stopKeeper();
    }
  });

  it("a refusal of the back end is shown", async () => {
    const user = userEvent.setup();
    host.answers.push_to_remote = reject({ Generic: "No repository is currently open" });
    renderButton({ branch: tracking(1, 0) });
    await user.click(mainButton());
    await vi.waitFor(() => expect(toasts("error")).toEqual(["Push failed: No repository is currently open"]));
  });

  it("without a GitHub account the button warns but still works", async () => {
    const user = userEvent.setup();
    renderButton({ branch: tracking(1, 0), signedIn: false });
    expect(mainButton().className).toMatch(/orange/);
    await user.click(screen.getByRole("button", { name: "More sync actions" }));
    const items = within(await screen.findByRole("menu")).getAllByRole("menuitem");
    expect(items.every((item) => item.textContent?.endsWith("⚠"))).toBe(true);
    await user.keyboard("{Escape}");
    await user.click(mainButton());
    expect(host.callsOf("push_to_remote")).toHaveLength(1);
  });

  it("with a GitHub account there are no warnings", async () => {
    const user = userEvent.setup();
    renderButton({ branch: tracking(1, 0), signedIn: true });
    expect(mainButton().className).not.toMatch(/orange/);
    expect(await menuLabels(user)).toEqual(["Fetch", "Force Push"]);
  });
});
