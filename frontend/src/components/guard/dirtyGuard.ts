// The dirty-workspace guard: an action that would meet uncommitted changes waits here until the
// user cancels it or has every change discarded; then the action is sent.
import {
  BACKEND_EVENT,
  cherryPickCommits,
  continueOperation,
  discardWhilePaused,
  discardWorkingDirectoryChanges,
  fastForwardBranch,
  listen,
  reorderCommits,
  switchWorkspaceBranch,
} from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";
import { useAppStateStore, type ApplicationState } from "@/stores/appStateStore";
import { useUiStore, type DirtyWorkspaceContext } from "@/stores/uiStore";
import type { BackendEvent, CommandResult } from "@/types/contracts";

type Payload = Record<string, unknown>;
const payloadOf = (ctx: DirtyWorkspaceContext): Payload => (ctx.payload ?? {}) as Payload;

const OTHER_LABELS: Record<string, string> = {
  fast_forward: "Fast-Forward",
  cherry_pick: "Cherry-Pick",
  reorder: "Reorder",
};

export function dirtyGuardLabel(ctx: DirtyWorkspaceContext | null): string {
  switch (ctx?.intendedAction) {
    case "switch_branch":
      return "Branch Switch";
    case "cherry_pick_checkout":
      return "Cherry-Pick Checkout";
    case "other": {
      const operation = payloadOf(ctx).operation;
      return (typeof operation === "string" && OTHER_LABELS[operation]) || "Operation";
    }
    default:
      return "Operation";
  }
}

/** The call that sends the blocked action, or null when the record names none. */
export function blockedActionCall(ctx: DirtyWorkspaceContext): (() => Promise<CommandResult<null>>) | null {
  const p = payloadOf(ctx);
  if (ctx.intendedAction === "switch_branch") return () => switchWorkspaceBranch(p.branchRef as string);
  if (ctx.intendedAction !== "other") return null;
  switch (p.operation) {
    case "fast_forward":
      return () => fastForwardBranch({ branch_to_update: p.branch_to_update as string, target_ref: p.target_ref as string });
    case "cherry_pick":
      return () => cherryPickCommits(p.commit_ids as string[], p.target_branch as string);
    case "reorder":
      return () =>
        reorderCommits(p.commit_ids as string[], p.target_commit_id as string, p.placement as "before" | "after", p.target_branch as string);
    default:
      return null;
  }
}

let pendingWait: (() => void) | null = null;

/**
 * Calls `action` once the discard that is about to be sent has finished: its completion report
 * (the first one after this call that is about a discard) says Success and the processor is idle
 * again. A failed or cancelled discard, a rejected one, another repository, or a newer wait ends
 * the wait without calling `action`. Returns the function that ends the wait.
 */
export function runAfterDiscard(action: () => void): () => void {
  pendingWait?.();
  const start = useAppStateStore.getState().applicationState;
  const seenReportId = start?.last_completion_report?.id ?? null;
  const repository = start?.view_model.repository_path ?? null;
  let succeeded = false;
  let stopped = false;
  let unlisten: (() => void) | null = null;

  const stop = () => {
    if (stopped) return;
    stopped = true;
    unsubscribe();
    unlisten?.();
    if (pendingWait === stop) pendingWait = null;
  };

  const check = (state: ApplicationState | null) => {
    if (stopped || !state) return;
    if (state.view_model.repository_path !== repository) {
      console.warn("[DirtyGuard] The repository changed; the blocked action is dropped.");
      stop();
      return;
    }
    const report = state.last_completion_report;
    if (!succeeded && report && report.id !== seenReportId && report.metadata?.context?.type === "DiscardWorkingDirectoryChanges") {
      if (report.report?.type !== "Success") {
        console.warn("[DirtyGuard] The discard did not succeed; the blocked action is not sent.");
        stop();
        return;
      }
      succeeded = true;
    }
    if (succeeded && state.processor_status === "Idle") {
      stop();
      action();
    }
  };

  const unsubscribe = useAppStateStore.subscribe((s) => check(s.applicationState));
  listen<BackendEvent>(BACKEND_EVENT, (e) => {
    if (e.payload?.type === "CommandRejected" && e.payload.payload?.rejected_operation?.type === "DiscardWorkingDirectoryChanges") {
      console.warn("[DirtyGuard] The discard was rejected; the blocked action is not sent.");
      stop();
    }
  })
    .then((un) => {
      if (stopped) un();
      else unlisten = un;
    })
    .catch((e) => console.error("[DirtyGuard] Could not listen for rejected commands:", e));
  pendingWait = stop;
  return stop;
}

/**
 * "Discard & Continue". True when the discard was accepted (the guard then closes); false when
 * it was refused, and the guard stays open.
 */
export async function discardAndContinue(ctx: DirtyWorkspaceContext): Promise<boolean> {
  const ui = useUiStore.getState();
  try {
    if (ctx.intendedAction === "cherry_pick_checkout") {
      const opKey = String(payloadOf(ctx).op_key ?? "");
      const discarded = await callCommand("Could not discard the changes:", () => discardWhilePaused(opKey, []));
      if (!discarded.success) return false;
      ui.setDirtyWorkspaceContext(null);
      // The processor takes the two requests in order: the discard runs before the checkout.
      await callCommand("Could not check out the conflict:", () => continueOperation(opKey, { type: "CheckoutConflictToDisk" }));
      return true;
    }
    const send = blockedActionCall(ctx);
    const label = dirtyGuardLabel(ctx);
    const stopWaiting = send
      ? runAfterDiscard(() => void callCommand(`Could not start the ${label.toLowerCase()}:`, send))
      : () => {};
    const discarded = await callCommand("Could not discard the changes:", () =>
      discardWorkingDirectoryChanges({ mode: { type: "All" } }),
    );
    if (!discarded.success) {
      stopWaiting();
      return false;
    }
    ui.setDirtyWorkspaceContext(null);
    return true;
  } catch (e) {
    console.error("Unexpected error during discard operation:", e);
    return false;
  }
}
