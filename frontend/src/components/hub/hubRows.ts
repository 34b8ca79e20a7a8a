// What the Repository Hub lists, and the small rules of its Add Repository view.
import { normalizePath, repoDisplayName } from "@/stores/repositoryPaths";
import type { RepositoryEntry } from "@/types/contracts";

export interface HubRow {
  path: string;
  name: string;
  lastOpened: number;
  isActive: boolean;
  searchText: string;
}

export type ProvisioningEntry = Extract<RepositoryEntry, { status: "Provisioning" }>;

/** The known and active repositories, in the order the back end sends them. */
export function hubRows(entries: RepositoryEntry[]): HubRow[] {
  const rows: HubRow[] = [];
  for (const entry of entries) {
    if (entry.status === "Provisioning") continue;
    const name = repoDisplayName(entry.path);
    rows.push({
      path: entry.path,
      name,
      lastOpened: entry.last_opened,
      isActive: entry.status === "Active",
      searchText: `${name} ${entry.path}`.toLowerCase(),
    });
  }
  return rows;
}

export const backgroundOperations = (entries: RepositoryEntry[]): ProvisioningEntry[] =>
  entries.filter((e): e is ProvisioningEntry => e.status === "Provisioning");

/** "Just now", "5m ago", "3h ago", "2d ago" for a time in Unix seconds. */
export function relativeTime(lastOpenedSeconds: number, nowMs: number = Date.now()): string {
  const d = nowMs - lastOpenedSeconds * 1000;
  const minutes = Math.floor(d / 60_000);
  const hours = Math.floor(d / 3_600_000);
  const days = Math.floor(d / 86_400_000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  return `${days}d ago`;
}

/** Where the folder picker starts: the folder that holds the first known repository. */
export function pickerStartFolder(entries: RepositoryEntry[]): string | undefined {
  const first = entries.find((e) => e.status === "Known" || e.status === "Active");
  if (!first) return undefined;
  const cut = first.path.lastIndexOf("/");
  if (cut < 0) return undefined;
  return cut === 0 ? "/" : first.path.slice(0, cut);
}

/** Whether the list already holds exactly this path (letter case and every character count). */
export const isListed = (entries: RepositoryEntry[], path: string) => entries.some((e) => e.path === path);

/** The folder a new repository is created in: the project name inside the parent folder. */
export function createTarget(parent: string, projectName: string): string {
  const base = normalizePath(parent);
  return normalizePath(`${base === "/" ? "" : base}/${projectName}`);
}
