// Which remote actions the sync button offers for the checked-out branch, and what each sends.
import type { SyncStatus } from "@/stores/appStateViews";

export type SyncEntryKey =
  | "publish-repository"
  | "publish"
  | "fetch"
  | "push"
  | "force-push"
  | "fast-forward"
  | "reset-to-remote"
  | "pull-rebase"
  | "pull-merge"
  | "up-to-date"
  | "processing"
  | "awaiting-resolution";

export interface SyncChoice {
  main: SyncEntryKey;
  dropdown: SyncEntryKey[];
}

const BY_STATUS: Record<SyncStatus["status"], SyncChoice> = {
  NoUpstream: { main: "publish", dropdown: ["fetch"] },
  Ahead: { main: "push", dropdown: ["fetch", "force-push"] },
  Behind: { main: "fast-forward", dropdown: ["fetch"] },
  Diverged: { main: "pull-rebase", dropdown: ["fetch", "pull-merge", "force-push", "reset-to-remote"] },
  UpToDate: { main: "up-to-date", dropdown: ["fetch", "force-push"] },
  // Never offered as up to date: what can be sent or fetched is not known.
  Unknown: { main: "fetch", dropdown: ["push", "force-push"] },
};

/** What the processor is doing, as the sync button sees it: a pause waits for the user, not for work. */
export type ProcessorActivity = "idle" | "busy" | "paused";

/** First rule that applies: a paused or busy processor, a repository without remotes, the sync status. */
export function chooseSyncEntries(processor: ProcessorActivity, hasRemotes: boolean, status: SyncStatus | null): SyncChoice {
  if (processor === "paused") return { main: "awaiting-resolution", dropdown: [] };
  if (processor === "busy") return { main: "processing", dropdown: [] };
  if (!hasRemotes) return { main: "publish-repository", dropdown: [] };
  if (!status) return { main: "fetch", dropdown: [] };
  return BY_STATUS[status.status];
}
