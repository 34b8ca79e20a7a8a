// Work the page keeps until an operation it queued reports success: the commit box and line
// choices of a commit, the split messages of a split. A failure or cancellation leaves them.
import { useEffect } from "react";
import { useLastCompletionReport } from "@/stores/appStateHooks";
import { useAppStateStore } from "@/stores/appStateStore";
import { useUiStore } from "@/stores/uiStore";
import type { LastCompletionReport } from "@/types/contracts";

export type AwaitedOperation = "StageAndCommit" | "SplitOrRewordCommit";

interface Pending {
  operation: AwaitedOperation;
  /** The report current when the request went out; only a later one can be its answer. */
  afterReportId: string | null;
  /** The repository it was asked in: another repository's report never answers it. */
  scope: number;
}

let pending: Pending[] = [];

const currentScope = () => useUiStore.getState().repositoryScope;

/** The requests of the open repository; those of an earlier one are forgotten. */
function current(): Pending[] {
  const scope = currentScope();
  if (pending.some((p) => p.scope !== scope)) pending = pending.filter((p) => p.scope === scope);
  return pending;
}

/** True while a request of `operation` waits for its report in the open repository. */
export const isAwaiting = (operation: AwaitedOperation) => current().some((p) => p.operation === operation);

const currentReportId = () => useAppStateStore.getState().applicationState?.last_completion_report?.id ?? null;

export function expectCompletion(operation: AwaitedOperation) {
  const entry: Pending = { operation, afterReportId: currentReportId(), scope: currentScope() };
  pending = [...current(), entry];
  return { cancel: () => void (pending = pending.filter((p) => p !== entry)) };
}

export const resetPendingCompletions = () => void (pending = []);

function onSuccess(operation: AwaitedOperation) {
  const ui = useUiStore.getState();
  if (operation === "StageAndCommit") {
    ui.clearPartialStagingState();
    ui.clearWorkspaceCommitMessage();
  } else {
    ui.cancelCommitSplit();
  }
}

/** Applies one completion report to the waiting requests. */
export function settleCompletion(report: LastCompletionReport): void {
  const type = report.metadata?.context?.type;
  const match = current().find((p) => p.operation === type && p.afterReportId !== report.id);
  if (!match) return;
  pending = pending.filter((p) => p !== match);
  if (report.report?.type === "Success") onSuccess(match.operation);
}

export function usePendingCompletions(): void {
  const report = useLastCompletionReport();
  useEffect(() => {
    if (report) settleCompletion(report);
  }, [report]);
}
