import { useAppStateStore } from "@/stores/appStateStore";
import type { Pane } from "@/stores/uiStore";

/** The workspace pane is busy while a branch switch runs; the reference pane never is. */
export function usePaneBusy(pane: Pane): boolean {
  return useAppStateStore((s) => {
    if (pane !== "workspace") return false;
    const status = s.applicationState?.processor_status;
    return typeof status === "object" && status !== null && "Busy" in status && status.Busy.metadata?.context?.type === "SwitchBranch";
  });
}
