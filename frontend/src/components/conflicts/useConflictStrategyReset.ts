// Forgets every conflict choice when a pause ends or another operation pauses, so a later
// conflict on the same path never shows as already resolved.
import { useEffect, useRef } from "react";
import { useProcessorStatus } from "@/stores/appStateHooks";
import { useUiStore } from "@/stores/uiStore";
import type { ProcessorStatus } from "@/types/contracts";

/**
 * Identity of one pause: the operation's key and the commit it stopped on, so two pauses of one
 * operation that follow each other without an idle state in between still count as two.
 */
export function pauseIdentity(status: ProcessorStatus | null | undefined): string | null {
  if (!status || typeof status !== "object" || !("Paused" in status)) return null;
  const { metadata, reason } = status.Paused;
  const detail = "InMemConflict" in reason ? reason.InMemConflict : reason.InternalDiskConflict;
  const kind = "InMemConflict" in reason ? "mem" : "disk";
  return `${metadata?.op_key ?? ""}|${kind}|${detail?.commit_being_applied_oid ?? ""}|${detail?.current_step ?? ""}`;
}

export function useConflictStrategyReset(): void {
  const key = pauseIdentity(useProcessorStatus());
  const previous = useRef<string | null>(key);
  useEffect(() => {
    const before = previous.current;
    previous.current = key;
    if (before !== null && before !== key) useUiStore.getState().clearConflictResolutionStrategies();
  }, [key]);
}
