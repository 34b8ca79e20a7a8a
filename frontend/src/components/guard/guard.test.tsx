import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { BACKEND_EVENT } from "@/bridge/host";
import { applyStatePayload } from "@/stores/appStateStore";
import { useUiStore, type DirtyWorkspaceContext } from "@/stores/uiStore";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { readyPayload } from "@/test-utils/statePayloads";
import type { ChangedFile, CompletionReport, OperationTypeName, ProcessorStatus } from "@/types/contracts";
import { DirtyWorkspacePanel } from "./DirtyWorkspacePanel";

let host: FakeHost;
const A = "a".repeat(40);

const GUARDS: [string, DirtyWorkspaceContext, string, string, Record<string, unknown>][] = [
  ["branch switch", { intendedAction: "switch_branch", payload: { branchRef: "refs/heads/feature" } }, "Branch Switch", "switch_workspace_branch", { branchRef: "refs/heads/feature" }],
  [
    "fast-forward",
    { intendedAction: "other", payload: { operation: "fast_forward", branch_to_update: "refs/heads/main", target_ref: "refs/remotes/origin/main" } },
    "Fast-Forward",
    "fast_forward_branch",
    { args: { branch_to_update: "refs/heads/main", target_ref: "refs/remotes/origin/main" } },
  ],
  [
    "cherry-pick",
    { intendedAction: "other", payload: { operation: "cherry_pick", commit_ids: [A], target_branch: "refs/heads/main" } },
    "Cherry-Pick",
    "cherry_pick_commits",
    { args: { commit_ids: [A], target_branch_ref: "refs/heads/main" } },
  ],
  [
    "reorder",
    { intendedAction: "other", payload: { operation: "reorder", commit_ids: [A], target_commit_id: "b".repeat(40), placement: "before", target_branch: "refs/heads/main" } },
    "Reorder",
    "reorder_commits",
    { args: { commit_ids_to_move: [A], target_commit_id: "b".repeat(40), placement: "before", target_branch_ref: "refs/heads/main" } },
  ],
];

const ready = (processor: ProcessorStatus, report: { id: string; type: OperationTypeName; outcome: CompletionReport } | null = null, path = "/work/repos/demo") =>
  act(() => {
    const payload = readyPayload({ repository_path: path }, processor);
    payload.process_state!.last_completion_report = report && {
      id: report.id,
      timestamp: "2024-01-01T00:00:00Z",
      metadata: { op_key: `op-${report.id}`, context: { type: report.type }, is_cancellable: false },
      report: report.outcome,
    };
    applyStatePayload(payload);
  });
const busy = (type: OperationTypeName): ProcessorStatus => ({ Busy: { metadata: { op_key: "k", context: { type }, is_cancellable: false }, progress: null } });

const writeCommands = () => host.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);

function open(ctx: DirtyWorkspaceContext) {
  act(() => useUiStore.getState().setDirtyWorkspaceContext(ctx));
}

beforeEach(() => {
  resetStores();
  host = installFakeHost({
    discard_working_directory_changes: () => null,
    switch_workspace_branch: () => null,
    fast_forward_branch: () => null,
    cherry_pick_commits: () => null,
    reorder_commits: () => null,
    continue_operation: () => null,
  });
  muteConsole();
  ready("Idle", { id: "r0", type: "CherryPick", outcome: { type: "Success" } });
  render(<DirtyWorkspacePanel />);
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe("dirty-workspace guard", () => {
  const changed = (path: string, change_type: ChangedFile["change_type"]): ChangedFile => ({
    path,
    old_path: null,
    change_type,
    content_hash: `hash-${path}`,
    conflict_status: { status: "Unconflicted" },
    before_size_bytes: null,
    after_size_bytes: 3,
    is_submodule: false,
  });
  const withFiles = (files: ChangedFile[]) => act(() => applyStatePayload(readyPayload({ repository_path: "/work/repos/demo", files })));

  it.each([
    ["a staged new file", [changed("new.txt", "Added")], ["new.txt"], null, "This file is uncommitted:"],
    [
      "more files than it names",
      ["a", "b", "c", "d", "e", "f", "g"].map((n) => changed(`${n}.txt`, "Modified")),
      ["a.txt", "b.txt", "c.txt", "d.txt", "e.txt"],
      "and 2 more",
      "These 7 files are uncommitted:",
    ],
  ])("names the files that block: %s", (_n, files, named, more, lead) => {
    withFiles(files);
    open(GUARDS[0][1]);
    const list = screen.getByRole("list", { name: "Uncommitted files" });
    expect(Array.from(list.querySelectorAll("li")).map((li) => li.getAttribute("data-path"))).toEqual(named);
    expect(screen.getByText(lead)).toBeInTheDocument();
    if (more) expect(screen.getByText(more)).toBeInTheDocument();
    else expect(screen.queryByText(/more$/)).toBeNull();
  });

  it.each(GUARDS)("%s: sent only once the discard reports success and the processor is idle", async (_n, ctx, label, command, args) => {
    open(ctx);
    expect(screen.getByRole("heading", { name: `${label} Blocked by Uncommitted Changes` })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Discard & Continue" }));
    expect(host.callsOf("discard_working_directory_changes")).toEqual([{ args: { mode: { type: "All" } } }]);
    expect(useUiStore.getState().dirtyWorkspaceContext).toBeNull();
    expect(screen.queryByRole("heading")).toBeNull();
    // Running, then finished but not yet idle: nothing is sent, however long it takes.
    ready(busy("DiscardWorkingDirectoryChanges"), { id: "r0", type: "CherryPick", outcome: { type: "Success" } });
    ready(busy("DiscardWorkingDirectoryChanges"), { id: "r1", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } });
    expect(host.callsOf(command)).toEqual([]);
    ready("Idle", { id: "r1", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } });
    expect(host.callsOf(command)).toEqual([args]);
    ready("Idle", { id: "r1", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } });
    expect(host.callsOf(command)).toHaveLength(1);
  });

  it.each([
    ["a failed discard", { type: "Failure", failure: { Git: "index locked" } } as CompletionReport],
    ["a cancelled discard", { type: "Cancelled" } as CompletionReport],
  ])("%s never sends the blocked action", async (_n, outcome) => {
    open(GUARDS[0][1]);
    await userEvent.click(screen.getByRole("button", { name: "Discard & Continue" }));
    ready("Idle", { id: "r1", type: "DiscardWorkingDirectoryChanges", outcome });
    ready("Idle", { id: "r2", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } });
    expect(host.callsOf("switch_workspace_branch")).toEqual([]);
  });

  it("a discard the busy processor rejects never sends the blocked action, even after a later discard", async () => {
    ready(busy("FetchFromRemote"));
    open(GUARDS[0][1]);
    await userEvent.click(screen.getByRole("button", { name: "Discard & Continue" }));
    act(() =>
      host.emit(BACKEND_EVENT, {
        type: "CommandRejected",
        payload: { rejected_operation: { type: "DiscardWorkingDirectoryChanges" }, reason: "busy" },
      }),
    );
    ready("Idle", { id: "r9", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } });
    expect(host.callsOf("switch_workspace_branch")).toEqual([]);
  });

  it("another repository drops the blocked action", async () => {
    open(GUARDS[2][1]);
    await userEvent.click(screen.getByRole("button", { name: "Discard & Continue" }));
    ready("Idle", { id: "r1", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } }, "/work/repos/other");
    expect(host.callsOf("cherry_pick_commits")).toEqual([]);
  });

  it("a refused discard keeps the guard open and sends nothing else", async () => {
    host.answers.discard_working_directory_changes = reject({ Generic: "No repository is currently open" });
    open(GUARDS[1][1]);
    await userEvent.click(screen.getByRole("button", { name: "Discard & Continue" }));
    expect(useUiStore.getState().dirtyWorkspaceContext).toEqual(GUARDS[1][1]);
    ready("Idle", { id: "r1", type: "DiscardWorkingDirectoryChanges", outcome: { type: "Success" } });
    expect(writeCommands()).toEqual(["discard_working_directory_changes"]);
    expect(screen.getByRole("button", { name: "Discard & Continue" })).not.toHaveAttribute("aria-disabled");
  });

  it("a conflict checkout discards inside the paused operation, then checks out, back to back", async () => {
    open({ intendedAction: "cherry_pick_checkout", payload: { op_key: "op-7" } });
    expect(screen.getByRole("heading", { name: "Cherry-Pick Checkout Blocked by Uncommitted Changes" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Discard & Continue" }));
    expect(host.callsOf("continue_operation")).toEqual([
      { opKey: "op-7", action: { type: "DiscardWhilePaused", paths: [] } },
      { opKey: "op-7", action: { type: "CheckoutConflictToDisk" } },
    ]);
    expect(host.callsOf("discard_working_directory_changes")).toEqual([]);
    expect(useUiStore.getState().dirtyWorkspaceContext).toBeNull();
  });

  it("Cancel closes it; Stash Changes only says it is coming; an unknown operation is named Operation", async () => {
    // What asked for the blocked action had the focus: the guard takes it, and gives it back.
    const opener = document.body.appendChild(document.createElement("button"));
    opener.focus();
    open({ intendedAction: "other", payload: { operation: "merge" } });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("heading", { name: "Operation Blocked by Uncommitted Changes" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Stash Changes" }));
    expect(useUiStore.getState().notifications.map((n) => [n.message, n.variant])).toEqual([["Stash functionality coming soon", "info"]]);
    expect(useUiStore.getState().dirtyWorkspaceContext).not.toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(useUiStore.getState().dirtyWorkspaceContext).toBeNull();
    expect(writeCommands()).toEqual([]);
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
