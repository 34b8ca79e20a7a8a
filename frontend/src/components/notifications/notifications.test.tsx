import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, renderHook } from "@testing-library/react";
import { StrictMode } from "react";
import type { BackendError, LastCompletionReport, OperationTypeName } from "@/types/contracts";
import { OPERATION_TYPE_NAMES } from "@/types/contracts";
import { initialUiState, useUiStore, type Notification } from "@/stores/uiStore";
import { useAppStateStore, defaultApplicationState } from "@/stores/appStateStore";
import { OPERATION_LABELS, getOperationLabel } from "./operationLabels";
import { commandRejectedMessage, formatFailure } from "./formatFailure";
import { announceCompletion, useCompletionToasts } from "./useCompletionToasts";
import { deletedBranchNote, noteForSuccess, resetCompletionNotes } from "./completionNotes";
import { computeToastLayout } from "./toastLayout";
import { toastStackStyle, useToastAreaRef } from "./toastArea";
import { ToastStack } from "./ToastStack";
import { useNotify } from "./useNotify";
import { computeActivity } from "@/components/status/activity";

vi.mock("@/bridge", () => ({ convertFileSrc: (p: string) => p }));

beforeEach(() => {
  resetCompletionNotes();
  useUiStore.setState(initialUiState());
  useAppStateStore.setState({ applicationState: null });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("operation labels", () => {
  it("label every operation type the back end names", () => {
    expect(Object.keys(OPERATION_LABELS).sort()).toEqual([...OPERATION_TYPE_NAMES].sort());
  });

  it.each<[OperationTypeName, string, string]>([
    ["SwitchBranch", "Branch switch completed successfully", "Switching branch"],
    ["StageAndCommit", "Commit completed successfully", "Staging and committing"],
    ["SplitOrRewordCommit", "Split/reword commit completed successfully", "Splitting commit"],
    ["DiscardWorkingDirectoryChanges", "Discard changes completed successfully", "Discarding changes"],
  ])("%s: its completion toast and the status bar while it runs", (type, toast, running) => {
    const metadata = { op_key: "k", context: { type } as never, is_cancellable: false };
    useAppStateStore.setState({
      applicationState: {
        ...defaultApplicationState(),
        last_completion_report: { id: `r-${type}`, timestamp: "t", metadata, report: { type: "Success" } },
      },
    });
    renderHook(() => useCompletionToasts());
    expect(useUiStore.getState().notifications.map((n) => n.message)).toEqual([toast]);
    expect(computeActivity({ type: "Ready" } as never, { Busy: { metadata, progress: null } } as never).text).toBe(running);
  });

  it.each([
    ["noun", "Operation"],
    ["inProgress", "Processing..."],
    ["other", "Operation in progress..."],
  ])("an unknown type gives the fallback for %s with one warning", (kind, text) => {
    expect(getOperationLabel({ type: "Teleport" }, kind)).toBe(text);
    expect(console.warn).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith("No label set found for operation type: Teleport");
  });

  it("does not mistake inherited object keys for operation types", () => {
    expect(getOperationLabel({ type: "toString" }, "noun")).toBe("Operation");
  });
});

describe("formatFailure", () => {
  it.each<[unknown, string]>([
    [{ BranchNotFound: { name: "main" } }, "Branch not found: main"],
    [{ CommitNotFound: { oid: "abc" } }, "Commit not found: abc"],
    [{ Git: "object not found" }, "Git error: object not found"],
    [{ AuthenticationRequired: { remote_url: "https://x" } }, "Authentication required"],
    [{ NetworkError: { message: "timed out" } }, "Network error: timed out"],
    [{ ExternalServiceError: { service: "GitHub", message: "503" } }, "External service error: 503"],
    [{ Panic: { message: "boom" } }, "Internal error: boom"],
    [{ Panic: { message: "" } }, "Internal error: An unexpected error occurred"],
    [{ InternalError: { message: "bad state" } }, "Internal error: bad state"],
    [{ Generic: "nope" }, "nope"],
    [{ Generic: "" }, "An error occurred"],
    [{ Terminal: "fatal" }, "An unknown error occurred"],
    [{}, "An unknown error occurred"],
    [null, "An unknown error occurred"],
    ["Git", "An unknown error occurred"],
    [{ BranchNotFound: null }, "Branch not found: "],
  ])("%j -> %s", (error, text) => {
    expect(formatFailure(error)).toBe(text);
  });

  it("a rejected command names the operation and the reason", () => {
    expect(
      commandRejectedMessage({
        type: "CommandRejected",
        payload: { rejected_operation: { type: "CherryPick" }, reason: "An operation is already in progress." },
      }),
    ).toBe("Could not start 'Cherry-pick'. An operation is already in progress.");
  });
});

describe("completion toasts", () => {
  const report = (id: string, r: LastCompletionReport["report"], type: string = "CherryPick"): LastCompletionReport => ({
    id,
    timestamp: "t",
    metadata: { op_key: "k", context: { type } as never, is_cancellable: false },
    report: r,
  });
  const setReport = (r: LastCompletionReport | null) =>
    useAppStateStore.setState({ applicationState: { ...defaultApplicationState(), last_completion_report: r } });
  const messages = () => useUiStore.getState().notifications.map((n) => [n.message, n.variant]);

  it.each<[string, LastCompletionReport["report"], string, string]>([
    ["success", { type: "Success" }, "Cherry-pick completed successfully", "success"],
    ["cancelled", { type: "Cancelled" }, "Cherry-pick was cancelled", "info"],
    ["generic failure with empty text", { type: "Failure", failure: { Generic: "" } }, "Cherry-pick: An error occurred", "error"],
    ["branch not found", { type: "Failure", failure: { BranchNotFound: { name: "main" } } }, "Cherry-pick: Branch not found: main", "error"],
    ["terminal failure", { type: "Failure", failure: { Terminal: "x" } as BackendError }, "Cherry-pick: An unknown error occurred", "error"],
  ])("%s", (_l, r, message, variant) => {
    setReport(report("r1", r));
    renderHook(() => useCompletionToasts());
    expect(messages()).toEqual([[message, variant]]);
  });

  it("a branch deletion's success names the tip and how to restore the branch; a failure does not", () => {
    const tip = "0123456789abcdef0123456789abcdef01234567";
    setReport(report("r0", { type: "Success" }, "DeleteBranch"));
    noteForSuccess("DeleteBranch", deletedBranchNote("feature/x", tip));
    // The report that was there before the request is not its answer.
    announceCompletion(report("r0", { type: "Success" }, "DeleteBranch"));
    announceCompletion(report("r1", { type: "Success" }, "DeleteBranch"));
    noteForSuccess("DeleteBranch", deletedBranchNote("other", tip));
    announceCompletion(report("r2", { type: "Failure", failure: { Generic: "gone" } }, "DeleteBranch"));
    announceCompletion(report("r3", { type: "Success" }, "DeleteBranch"));
    expect(messages()).toEqual([
      ["Delete branch completed successfully", "success"],
      [`Deleted branch 'feature/x' (was 0123456). To restore it: git branch feature/x ${tip}`, "success"],
      ["Delete branch: gone", "error"],
      ["Delete branch completed successfully", "success"],
    ]);
  });

  it("announces each report id once, and a new id again", () => {
    setReport(report("r1", { type: "Success" }));
    renderHook(() => useCompletionToasts());
    act(() => setReport(report("r1", { type: "Success" })));
    expect(messages()).toHaveLength(1);
    act(() => setReport(null));
    act(() => setReport(report("r1", { type: "Success" })));
    expect(messages()).toHaveLength(1);
    act(() => setReport(report("r2", { type: "Cancelled" }, "Teleport")));
    expect(messages()).toEqual([
      ["Cherry-pick completed successfully", "success"],
      ["Operation was cancelled", "info"],
    ]);
  });

  it("announces once under StrictMode's doubled effects", () => {
    setReport(report("r7", { type: "Success" }));
    renderHook(() => useCompletionToasts(), { wrapper: StrictMode });
    expect(messages()).toHaveLength(1);
  });

  it("useNotify adds one notification per call with its variant", () => {
    const { result } = renderHook(() => useNotify());
    result.current.success("a");
    result.current.error("b");
    result.current.info("c");
    expect(messages()).toEqual([
      ["a", "success"],
      ["b", "error"],
      ["c", "info"],
    ]);
  });
});

const note = (id: string, timestamp: number, variant: Notification["variant"] = "success"): Notification => ({
  id,
  timestamp,
  message: id,
  variant,
});

describe("toast layout", () => {
  it.each([
    [0, "entering"],
    [99, "entering"],
    [100, "visible"],
    [999, "visible"],
    [1000, "exiting"],
    [1499, "exiting"],
  ])("a success toast aged %i ms is %s", (age, phase) => {
    expect(computeToastLayout([note("a", 0)], age).toasts[0].phase).toBe(phase);
  });

  it.each([
    ["success", 1500, false],
    ["error", 1500, true],
    ["error", 2499, true],
    ["error", 2500, false],
    ["info", 1500, false],
  ] as const)("a %s toast aged %i ms is drawn: %s", (variant, age, drawn) => {
    expect(computeToastLayout([note("a", 0, variant)], age).toasts.length).toBe(drawn ? 1 : 0);
  });

  it("stacks newest at the bottom using measured heights, 56 px before measuring", () => {
    const layout = computeToastLayout([note("a", 0), note("b", 10), note("c", 20)], 200, new Map([["c", 30]]));
    expect(layout.toasts.map((t) => [t.notification.id, t.offset])).toEqual([
      ["a", 30 + 8 + 56 + 8],
      ["b", 38],
      ["c", 0],
    ]);
  });

  it("draws at most the last ten", () => {
    const many = Array.from({ length: 12 }, (_, i) => note(`n${i}`, i * 10));
    const ids = computeToastLayout(many, 200).toasts.map((t) => t.notification.id);
    expect(ids).toEqual(many.slice(2).map((n) => n.id));
  });

  it.each([
    [[note("a", 0)], 0, 150],
    [[note("a", 0)], 100, 1050],
    [[note("a", 0)], 1000, 1550],
    [[note("a", 0)], 1500, null],
    [[note("a", 0), note("b", 900, "error")], 500, 1050],
  ] as const)("schedules the next check (case %#)", (list, now, next) => {
    expect(computeToastLayout([...list], now).nextCheckAt).toBe(next);
  });
});

describe("ToastStack", () => {
  it("shows a toast through its phases and drops it after its exit", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    const view = render(<ToastStack />);
    act(() => useUiStore.getState().addNotification("Saved", "success"));
    const toast = () => view.queryByRole("status");
    expect(toast()?.dataset.phase).toBe("entering");
    expect([toast()?.style.translate, toast()?.style.opacity]).toEqual(["0 40px", "0"]); // 40 px below its place
    act(() => vi.advanceTimersByTime(150));
    expect(toast()?.dataset.phase).toBe("visible");
    expect([toast()?.style.translate, toast()?.style.opacity]).toEqual(["0 0px", "1"]);
    act(() => vi.advanceTimersByTime(900));
    expect(toast()?.dataset.phase).toBe("exiting");
    expect([toast()?.style.translate, toast()?.style.opacity]).toEqual(["0 -5px", "0"]); // 5 px above
    act(() => vi.advanceTimersByTime(500));
    expect(toast()).toBeNull();
    expect(useUiStore.getState().notifications).toHaveLength(1); // the stack never removes any
  });

  // Over the diff's own text, never over a control: the lower right of the diff pane's body,
  // never wider than it, newest at the bottom; above the status bar without a diff pane.
  it("stands in the lower right of the diff pane's body, as wide as it allows, and follows it", () => {
    vi.useFakeTimers();
    vi.setSystemTime(2_000_000);
    Object.assign(window, { innerWidth: 1600, innerHeight: 1000 });
    let rect = { left: 1300, right: 1600, top: 105, bottom: 965, width: 300, height: 860 };
    const observers: (() => void)[] = [];
    vi.stubGlobal("ResizeObserver", class {
      constructor(cb: () => void) { observers.push(cb); }
      observe() {}
      disconnect() {}
    });
    function Area() {
      const ref = useToastAreaRef();
      return <div ref={ref} data-testid="area" />;
    }
    const view = render(<><ToastStack /><Area /></>);
    vi.spyOn(view.getByTestId("area"), "getBoundingClientRect").mockImplementation(() => rect as DOMRect);
    act(() => window.dispatchEvent(new Event("resize")));
    act(() => {
      useUiStore.getState().addNotification("older", "error");
      useUiStore.getState().addNotification("newer", "error");
    });
    const stack = view.container.querySelector("[data-toast-stack]") as HTMLElement;
    expect([stack.style.right, stack.style.bottom, stack.style.width, stack.style.top]).toEqual(["16px", "51px", "268px", ""]);
    const toasts = view.getAllByRole("status");
    for (const toast of toasts) expect(toast.className.split(" ")).toEqual(expect.arrayContaining(["bottom-0", "right-0"]));
    // A wider pane: the stack grows to 24rem and no further.
    rect = { ...rect, left: 900, width: 700 };
    act(() => observers.forEach((cb) => cb()));
    expect(stack.style.width).toBe("384px");
    // No diff pane: above the status bar's right end.
    view.rerender(<ToastStack />);
    expect(stack.style.bottom).toBe("calc(var(--status-bar-height, 35px) + 16px)");
    expect(stack.style.right).toBe("16px");
    vi.unstubAllGlobals();
  });

  it.each([
    [{ right: 1600, bottom: 965, width: 300 }, { right: 16, bottom: 51, width: 268 }],
    [{ right: 1600, bottom: 965, width: 100 }, { right: 16, bottom: 51, width: 160 }],
    [{ right: 1200, bottom: 500, width: 1000 }, { right: 416, bottom: 516, width: 384 }],
  ])("an area at %j places the stack at %j", (area, expected) => {
    expect(toastStackStyle(area, { width: 1600, height: 1000 })).toEqual(expected);
  });

  it("twelve notifications in one second draw ten; errors outlive successes", () => {
    vi.useFakeTimers();
    vi.setSystemTime(5_000_000);
    const view = render(<ToastStack />);
    act(() => {
      for (let i = 0; i < 12; i++) useUiStore.getState().addNotification(`m${i}`, i % 2 ? "error" : "success");
    });
    expect(view.getAllByRole("status")).toHaveLength(10);
    const advance = (ms: number) => {
      for (let t = 0; t < ms; t += 50) act(() => vi.advanceTimersByTime(50));
    };
    advance(1600);
    const left = view.getAllByRole("status").map((e) => e.dataset.variant);
    expect(left).toEqual(Array(5).fill("error"));
    advance(1000);
    expect(view.queryAllByRole("status")).toHaveLength(0);
  });
});
