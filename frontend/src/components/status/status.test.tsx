import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { AppRepoStatus, OperationProgress, ProcessorStatus } from "@/types/contracts";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { noRepositoryPayload, readyPayload } from "@/test-utils/statePayloads";
import { TooltipProvider } from "@/components/ui/tooltip";
import { applyStatePayload } from "@/stores/appStateStore";
import { useUiStore } from "@/stores/uiStore";
import { cancellableOperation, computeActivity } from "./activity";
import { HubView } from "./HubView";
import { StatusBar } from "./StatusBar";

const meta = (type: string, is_cancellable = true) => ({ op_key: "op-1", context: { type } as never, is_cancellable });
const message = (label: string, current: number, total: number): OperationProgress => ({
  step: { type: "Message", payload: { label } },
  current_step: current,
  total_steps: total,
});
const busy = (type: string, progress: OperationProgress | null = null, cancellable = true): ProcessorStatus => ({
  Busy: { metadata: meta(type, cancellable), progress },
});
const paused = (reason: "InMemConflict" | "InternalDiskConflict", cancellable = true): ProcessorStatus =>
  ({
    Paused: {
      metadata: meta("CherryPick", cancellable),
      progress: null,
      filesystem_changed: false,
      reason: { [reason]: { current_step: 2, total_steps: 5, commit_being_applied_oid: "c", original_parent_oid: "p", metadata: {}, changed_files: [] } },
    },
  }) as never;
const ready: AppRepoStatus = { type: "Ready" };

let host: FakeHost;
beforeEach(() => {
  resetStores();
  host = installFakeHost({ cancel_operation: () => null });
  muteConsole("error", "warn", "log");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe("activity", () => {
  it.each([
    ["switching", { type: "Switching", path: "/w/next/" }, "Idle", { kind: "loading", text: "Switching to next..." }],
    ["opening", { type: "InitialOpening", path: "/w/first/" }, "Idle", { kind: "loading", text: "Opening first..." }],
    ["opening an empty path", { type: "InitialOpening", path: "" }, "Idle", { kind: "loading", text: "Opening Unknown..." }],
    ["locked", ready, { Locked: { reason: { Panic: { message: "worker died" } } } }, { kind: "error", text: "System Locked", description: "worker died" }],
    ["busy without progress", ready, busy("FetchFromRemote"), { kind: "loading", text: "Fetching from remote", progress: null }],
    ["paused in memory", ready, paused("InMemConflict"), { kind: "conflict", text: "Resolving conflicts (2/5)", progress: null }],
    ["paused on disk", ready, paused("InternalDiskConflict"), { kind: "conflict", text: "Resolving conflicts on disk (2/5)", progress: null }],
    ["idle", ready, "Idle", { kind: "idle", text: "Ready" }],
    [
      "unavailable",
      { type: "Unavailable", path: "/w/gone", reason: "The folder /w/gone no longer exists" },
      "Idle",
      { kind: "error", text: "gone is unavailable", description: "The folder /w/gone no longer exists" },
    ],
  ])("%s", (_name, app, processor, expected) => {
    expect(computeActivity(app as AppRepoStatus, processor as ProcessorStatus)).toEqual(expected);
  });

  it.each([
    [busy("FetchFromRemote"), "op-1"],
    [busy("FetchFromRemote", null, false), null],
    [paused("InMemConflict"), "op-1"],
    [paused("InMemConflict", false), null],
    [{ Locked: { reason: { Generic: "x" } } }, null],
    ["Idle", null],
  ])("cancellable operation of %j", (status, key) => {
    expect(cancellableOperation(status as ProcessorStatus)?.op_key ?? null).toBe(key);
  });
});

const renderBar = () =>
  render(
    <TooltipProvider>
      <StatusBar />
    </TooltipProvider>,
  );
const setProcessor = (status: ProcessorStatus) =>
  act(() => applyStatePayload({ process_state: { processor_status: status, last_completion_report: null } }));

describe("status bar", () => {
  it("is absent until the application state exists", () => {
    const { container } = renderBar();
    expect(container.firstChild).toBeNull();
    act(() => applyStatePayload(noRepositoryPayload()));
    // With no repository open it says so, and tells no Git state.
    const bar = screen.getByRole("status", { name: "Status bar" });
    expect(bar).toHaveTextContent("No repository open");
    expect(bar).not.toHaveTextContent("Ready");
    expect(bar).not.toHaveTextContent("Clean");
    act(() => applyStatePayload(readyPayload()));
    expect(bar).toHaveTextContent("Ready");
    // With no Git operation under way it says just that, never "Clean" (files may be uncommitted).
    expect(bar).toHaveTextContent("No operation in progress");
    expect(bar).not.toHaveTextContent("Clean");
  });

  it("shows a running operation's progress and cancels it by its key", async () => {
    applyStatePayload(readyPayload());
    renderBar();
    setProcessor(busy("FetchFromRemote", message("Receiving objects", 3, 10)));
    const bar = screen.getByRole("status", { name: "Status bar" });
    expect(bar).toHaveTextContent("3/10");
    expect(bar).toHaveTextContent("Receiving objects");
    await userEvent.click(screen.getByRole("button", { name: "Cancel operation" }));
    expect(host.callsOf("cancel_operation")).toEqual([{ opKey: "op-1" }]);

    setProcessor(busy("PushToRemote", { step: { type: "FileCheckout", payload: { label: "Checking out", file_name: "src/a.ts" } }, current_step: 0, total_steps: 0 }));
    expect(bar).toHaveTextContent("Checking out: src/a.ts");
    expect(bar).not.toHaveTextContent("0/0");
    expect(screen.getByText("src/a.ts")).toHaveClass("font-mono");
  });

  it("a failed cancel becomes an error toast", async () => {
    host.answers.cancel_operation = reject({ Generic: "No repository is currently open" });
    applyStatePayload(readyPayload());
    renderBar();
    setProcessor(busy("FetchFromRemote"));
    await userEvent.click(screen.getByRole("button", { name: "Cancel operation" }));
    await waitFor(() =>
      expect(useUiStore.getState().notifications.map((n) => n.message)).toContain("Failed to cancel operation: No repository is currently open"),
    );
  });

  it("offers no cancel for an operation that cannot be cancelled, busy or paused", () => {
    applyStatePayload(readyPayload());
    renderBar();
    setProcessor(busy("SwitchBranch", null, false));
    expect(screen.queryByRole("button", { name: "Cancel operation" })).toBeNull();
    setProcessor(paused("InMemConflict", false));
    expect(screen.queryByRole("button", { name: "Cancel operation" })).toBeNull();
    expect(screen.getByText("Resolving conflicts (2/5)")).toHaveClass("text-orange-400");
  });

  it("locked: the error activity, the notice with Refresh restarting the application, no cancel", async () => {
    host.answers["plugin:process|restart"] = () => null;
    applyStatePayload(readyPayload());
    renderBar();
    setProcessor({ Locked: { reason: { CommitNotFound: { oid: "abc" } } } });
    expect(screen.getByText("System Locked")).toBeInTheDocument();
    expect(screen.getByText("A critical error occurred. Please refresh.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Cancel operation" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(host.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  // A checkout of thousands of files: the left counts them, so the centre never says nothing runs.
  it.each([
    ["a checkout", busy("SwitchBranch", { step: { type: "FileCheckout", payload: { label: "Checking out", file_name: "a.c" } }, current_step: 4530, total_steps: 5121 }), "4530/5121", "Branch switch in progress"],
    ["a fetch without progress", busy("FetchFromRemote"), "Fetching from remote", "Fetch in progress"],
    ["a pause on a conflict", paused("InMemConflict"), "Resolving conflicts (2/5)", "Cherry-pick paused"],
  ])("during %s both sides of the bar tell of it", (_what, status, left, centre) => {
    applyStatePayload(readyPayload());
    renderBar();
    setProcessor(status);
    const bar = screen.getByRole("status", { name: "Status bar" });
    expect(bar).toHaveTextContent(left);
    expect(bar).toHaveTextContent(centre);
    expect(bar).not.toHaveTextContent("No operation in progress");
    setProcessor("Idle");
    expect(bar).toHaveTextContent("No operation in progress");
    expect(bar).not.toHaveTextContent(centre);
  });

  it("a rebase started elsewhere still reads Rebasing while one of ours runs", () => {
    applyStatePayload(readyPayload({ git_repo_state: { type: "Rebasing" } as never }));
    renderBar();
    setProcessor(busy("FetchFromRemote"));
    const bar = screen.getByRole("status", { name: "Status bar" });
    expect(bar).toHaveTextContent("Rebasing");
    expect(bar).not.toHaveTextContent("Fetch in progress");
  });

  it.each([
    [{ type: "Clean" }, "No operation in progress"],
    [{ type: "Rebasing" }, "Rebasing"],
    [{ type: "CherryPicking" }, "Cherry-picking"],
    [{ type: "Locked", title: "", description: "d" }, "Locked"],
    [{ type: "Locked", title: "Index lock", description: "d" }, "Index lock"],
  ])("repository state %j reads %s while the activity reads Ready", (state, label) => {
    applyStatePayload(readyPayload({ git_repo_state: state as never }));
    renderBar();
    const bar = screen.getByRole("status", { name: "Status bar" });
    expect(bar).toHaveTextContent(label);
    expect(bar).toHaveTextContent("Ready");
  });
});

describe("hub view", () => {
  it("offers to open or clone when no repository is open", async () => {
    render(<HubView />);
    expect(screen.getByRole("heading", { name: "No Repository Open" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Open or Clone Repository" }));
    expect(useUiStore.getState().activePanel).toBe("repositoryHub");
  });

  it("shows the first opening with the folder's name", () => {
    applyStatePayload({ ...noRepositoryPayload(), app_repo_status: { type: "InitialOpening", path: "/w/big-repo/" } });
    render(<HubView />);
    expect(screen.getByRole("heading", { name: "Opening big-repo" })).toBeInTheDocument();
    expect(screen.getByText("Please wait while we load your repository...")).toBeInTheDocument();
  });

  it("shows a failed opening with its reason in the hub, never a spinner", async () => {
    applyStatePayload({ ...noRepositoryPayload(), app_repo_status: { type: "InitialOpening", path: "/w/gone" } });
    const { container } = render(<HubView />);
    act(() =>
      applyStatePayload({
        app_repo_status: { type: "OpenFailed", path: "/w/gone", reason: "Failed to open repository: failed to resolve path '/w/gone'" },
      }),
    );
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Could not open gone");
    expect(alert).toHaveTextContent("Failed to open repository: failed to resolve path '/w/gone'");
    expect(container.querySelector("[role=progressbar], .animate-spin")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Open or Clone Repository" }));
    expect(useUiStore.getState().activePanel).toBe("repositoryHub");
  });

  it("shows an open repository that can no longer be read, and closes it on request", async () => {
    host.answers.close_repository = () => null;
    applyStatePayload({
      ...readyPayload({ repository_path: "/w/demo" }),
      app_repo_status: { type: "Unavailable", path: "/w/demo", reason: "The folder /w/demo no longer exists" },
    });
    render(<HubView />);
    expect(screen.getByRole("alert")).toHaveTextContent("demo is unavailable");
    expect(screen.getByRole("alert")).toHaveTextContent("The folder /w/demo no longer exists");
    await userEvent.click(screen.getByRole("button", { name: "Close Repository" }));
    expect(host.callsOf("close_repository")).toEqual([{}]);
  });
});
