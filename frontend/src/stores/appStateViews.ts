// Pure views derived from the application state; the hooks in appStateHooks wrap them.
import type {
  BackendError,
  ConflictMetadata,
  DiskConflictReason,
  GitRepoState,
  HeadState,
  InMemConflictReason,
  OperationMetadata,
  ProcessorStatus,
} from "@/types/contracts";
import type { DecoratedBranch } from "./branchDecoration";

export interface LockInfo {
  title: "System Locked";
  description: string;
}

/** "Unknown": the branch has an upstream, but the counts against it could not be made. */
export type SyncStatusKind = "NoUpstream" | "UpToDate" | "Ahead" | "Behind" | "Diverged" | "Unknown";

export interface SyncStatus {
  status: SyncStatusKind;
  ahead: number | null;
  behind: number | null;
  /** Where Push and Publish go, for display: the back end resolves it again when they run. */
  remote_name: string;
}

export type InMemoryConflictView = Omit<InMemConflictReason, "metadata"> & { metadata: OperationMetadata };
export type DiskConflictView = Omit<DiskConflictReason, "metadata"> & { metadata: OperationMetadata };

export function isBusy(status: ProcessorStatus | null | undefined): boolean {
  return (status ?? "Idle") !== "Idle";
}

export function pausedOf(status: ProcessorStatus | null | undefined) {
  return status && typeof status === "object" && "Paused" in status ? status.Paused : null;
}

export function lockDescription(reason: BackendError | unknown): string {
  if (reason && typeof reason === "object") {
    const r = reason as Record<string, unknown>;
    if ("Panic" in r) return String((r.Panic as { message?: unknown })?.message ?? "");
    if ("BranchNotFound" in r) return `Branch not found: ${(r.BranchNotFound as { name?: unknown })?.name}`;
    if ("CommitNotFound" in r) return `Commit not found: ${(r.CommitNotFound as { oid?: unknown })?.oid}`;
    if ("Generic" in r) return String(r.Generic);
  }
  return "An unknown error occurred.";
}

export function lockInfo(status: ProcessorStatus | null | undefined): LockInfo | null {
  if (!status || typeof status !== "object" || !("Locked" in status)) return null;
  return { title: "System Locked", description: lockDescription(status.Locked?.reason) };
}

export function inMemoryConflict(status: ProcessorStatus | null | undefined): InMemoryConflictView | null {
  const paused = pausedOf(status);
  if (!paused || !("InMemConflict" in paused.reason)) return null;
  return { ...paused.reason.InMemConflict, metadata: paused.metadata };
}

export function diskConflict(status: ProcessorStatus | null | undefined): DiskConflictView | null {
  const paused = pausedOf(status);
  if (!paused || !("InternalDiskConflict" in paused.reason)) return null;
  return { ...paused.reason.InternalDiskConflict, metadata: paused.metadata };
}

export function conflictMetadata(
  status: ProcessorStatus | null | undefined,
  repoState: GitRepoState | null | undefined,
  onDisk: ConflictMetadata | null | undefined,
): ConflictMetadata | null {
  const paused = pausedOf(status);
  if (paused) {
    if ("InMemConflict" in paused.reason) return paused.reason.InMemConflict.metadata;
    if ("InternalDiskConflict" in paused.reason) return paused.reason.InternalDiskConflict.metadata;
  }
  if (repoState && repoState.type !== "Clean" && repoState.type !== "Locked") return onDisk ?? null;
  return null;
}

export function currentBranch(head: HeadState | null | undefined, branchMap: Map<string, DecoratedBranch>): DecoratedBranch | null {
  if (head?.type !== "AttachedBranch") return null;
  const branch = branchMap.get(head.branch_ref);
  return branch && branch.isLocal ? branch : null;
}

export function currentBranchRef(head: HeadState | null | undefined): string | null {
  if (head?.type === "AttachedBranch") return head.branch_ref;
  if (head?.type === "DetachedHead") return "HEAD";
  return null;
}

export function currentBranchName(head: HeadState | null | undefined, branch: DecoratedBranch | null): string {
  if (head?.type === "AttachedBranch") return branch ? branch.displayName : head.branch_ref.replace(/^refs\/heads\//, "");
  if (head?.type === "DetachedHead") return "HEAD";
  return "";
}

export function headOid(head: HeadState | null | undefined): string | null {
  if (head?.type === "AttachedBranch" || head?.type === "DetachedHead") return head.head_oid ?? null;
  return null;
}

export function syncStatus(branch: DecoratedBranch | null): SyncStatus | null {
  if (!branch) return null;
  const { ahead, behind, upstreamId } = branch;
  const remote_name = branch.pushRemote ?? branch.upstreamRemote ?? "origin";
  if (!upstreamId) return { status: "NoUpstream", ahead, behind, remote_name };
  if (ahead === null || behind === null) return { status: "Unknown", ahead, behind, remote_name };
  const status: SyncStatusKind =
    ahead > 0 && behind > 0 ? "Diverged" : ahead > 0 ? "Ahead" : behind > 0 ? "Behind" : "UpToDate";
  return { status, ahead, behind, remote_name };
}

export function buildBranchMap(branches: DecoratedBranch[]): Map<string, DecoratedBranch> {
  return new Map(branches.map((b) => [b.id, b]));
}
