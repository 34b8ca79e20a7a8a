// What the status bar says the back end is doing.
import { getOperationLabel } from "@/components/notifications/operationLabels";
import { lockInfo } from "@/stores/appStateViews";
import { repoDisplayName } from "@/stores/repositoryPaths";
import type { AppRepoStatus, OperationProgress, ProcessorStatus } from "@/types/contracts";

export type ActivityKind = "idle" | "loading" | "conflict" | "error";

export interface Activity {
  kind: ActivityKind;
  text: string;
  progress?: OperationProgress | null;
  description?: string;
}

export function computeActivity(appStatus: AppRepoStatus | null | undefined, processor: ProcessorStatus | null | undefined): Activity {
  if (appStatus?.type === "Switching") return { kind: "loading", text: `Switching to ${repoDisplayName(appStatus.path)}...` };
  if (appStatus?.type === "InitialOpening") return { kind: "loading", text: `Opening ${repoDisplayName(appStatus.path)}...` };
  if (appStatus?.type === "Unavailable")
    return { kind: "error", text: `${repoDisplayName(appStatus.path)} is unavailable`, description: appStatus.reason };
  const lock = lockInfo(processor);
  if (lock) return { kind: "error", text: lock.title, description: lock.description };
  if (processor && typeof processor === "object") {
    if ("Busy" in processor) {
      const { metadata, progress } = processor.Busy;
      return { kind: "loading", text: getOperationLabel(metadata?.context, "inProgress"), progress: progress ?? null };
    }
    if ("Paused" in processor) {
      const { reason, progress } = processor.Paused;
      const inMemory = "InMemConflict" in reason;
      const r = inMemory ? reason.InMemConflict : reason.InternalDiskConflict;
      const counts = `(${r.current_step}/${r.total_steps})`;
      return {
        kind: "conflict",
        text: inMemory ? `Resolving conflicts ${counts}` : `Resolving conflicts on disk ${counts}`,
        progress: progress ?? null,
      };
    }
  }
  if (appStatus?.type === "None") return { kind: "idle", text: "No repository open" };
  return { kind: "idle", text: "Ready" };
}

/** The metadata of a running or paused operation that may be cancelled. */
export function cancellableOperation(processor: ProcessorStatus | null | undefined) {
  if (!processor || typeof processor !== "object") return null;
  const metadata = "Busy" in processor ? processor.Busy.metadata : "Paused" in processor ? processor.Paused.metadata : null;
  return metadata?.is_cancellable ? metadata : null;
}
