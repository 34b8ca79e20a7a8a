// What the status bar says the back end is doing.
import { getOperationLabel } from "@/components/notifications/operationLabels";
import { lockInfo } from "@/stores/appStateViews";
import { repoDisplayName } from "@/stores/repositoryPaths";
import type { AppRepoStatus, OperationMetadata, OperationProgress, OperationTypeName, ProcessorStatus } from "@/types/contracts";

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

/** The operation the processor is running or has paused, with which of the two; null when idle or locked. */
export function currentOperation(processor: ProcessorStatus | null | undefined): { metadata: OperationMetadata; paused: boolean } | null {
  if (!processor || typeof processor !== "object") return null;
  if ("Busy" in processor) return processor.Busy.metadata ? { metadata: processor.Busy.metadata, paused: false } : null;
  if ("Paused" in processor) return processor.Paused.metadata ? { metadata: processor.Paused.metadata, paused: true } : null;
  return null;
}

/** Operations that never write a working-tree file: the working-directory list stays true while they run. */
const LEAVES_WORKING_TREE: ReadonlySet<OperationTypeName> = new Set<OperationTypeName>([
  "FetchFromRemote",
  "PushToRemote",
  "CreateBranch",
  "DeleteBranch",
  "StageAndCommit",
  "CancellingForRepositorySwitch",
]);

/**
 * Whether the working tree is being written: a running operation that checks files out (its
 * progress says so), or one of a kind that may write them. Until it ends, a status scan of the
 * working tree counts the files it has not reached yet as changes.
 */
export function workingTreeBeingWritten(processor: ProcessorStatus | null | undefined): boolean {
  if (!processor || typeof processor !== "object" || !("Busy" in processor)) return false;
  const { metadata, progress } = processor.Busy;
  if (progress?.step.type === "FileCheckout") return true;
  const type = metadata?.context?.type as OperationTypeName | undefined;
  return type !== undefined && !LEAVES_WORKING_TREE.has(type);
}
