// The branch picker's list and the rules of its create footer.
import { getCommitDetails } from "@/bridge";
import { useAppStateStore } from "@/stores/appStateStore";
import type { DecoratedBranch } from "@/stores/branchDecoration";
import { useDataCacheStore } from "@/stores/dataCacheStore";

export type BranchPickerItem =
  | { type: "section_header"; sectionTitle: string; searchText: string }
  | { type: "branch"; branch: DecoratedBranch; searchText: string };

const byName = (a: DecoratedBranch, b: DecoratedBranch) => a.displayName.localeCompare(b.displayName);

/** Local branches under one header, then each remote's branches under a header of its own. */
export function buildBranchPickerItems(branches: DecoratedBranch[]): BranchPickerItem[] {
  const items: BranchPickerItem[] = [];
  const asItem = (branch: DecoratedBranch): BranchPickerItem => ({ type: "branch", branch, searchText: branch.searchText });
  const local = branches.filter((b) => b.isLocal).sort(byName);
  if (local.length > 0) {
    items.push({ type: "section_header", sectionTitle: "Local Branches", searchText: "local branches section" });
    items.push(...local.map(asItem));
  }
  const remotes = new Map<string, DecoratedBranch[]>();
  for (const b of branches) {
    if (b.isLocal) continue;
    const remote = b.remoteName ?? "unknown";
    remotes.set(remote, [...(remotes.get(remote) ?? []), b]);
  }
  for (const remote of [...remotes.keys()].sort((a, b) => a.localeCompare(b))) {
    items.push({ type: "section_header", sectionTitle: remote, searchText: `${remote} remote branches section` });
    items.push(...remotes.get(remote)!.sort(byName).map(asItem));
  }
  return items;
}

const BRANCH_NAME = /^[a-zA-Z0-9][a-zA-Z0-9._/-]*$/;

export interface NewBranchCheck {
  name: string;
  valid: boolean;
  exists: boolean;
  /** The line under the button, or null. */
  message: string | null;
}

export function checkNewBranchName(text: string, branches: DecoratedBranch[]): NewBranchCheck {
  const name = text.trim();
  const valid = name !== "" && BRANCH_NAME.test(name);
  const exists = branches.some((b) => b.displayName === name || b.displayName === `origin/${name}`);
  const message =
    name === "" ? null : exists ? "A branch with this name already exists" : valid ? null : "Invalid branch name";
  return { name, valid, exists, message };
}

/**
 * True when HEAD's commit and `targetOid` have the same tree, so that a switch cannot touch
 * uncommitted changes. Anything unknown counts as different.
 */
export async function isSameTree(currentBranchRef: string | null, targetOid: string): Promise<boolean> {
  const head = useAppStateStore.getState().applicationState?.view_model.workspace_head;
  if (currentBranchRef === null || head?.type !== "AttachedBranch" || !head.head_oid) return false;
  const headOid = head.head_oid;
  const cache = () => useDataCacheStore.getState();
  const missing = [headOid, targetOid].filter((id) => !cache().getCommit(id));
  if (missing.length > 0) {
    try {
      const result = await getCommitDetails([...new Set(missing)]);
      if (!result.success) {
        console.error("Failed to fetch commit details for tree comparison:", result.error);
        return false;
      }
      cache().ingestCommitData(result.data.commits, result.data.avatar_map);
    } catch (e) {
      console.error("Failed to fetch commit details for tree comparison:", e);
      return false;
    }
  }
  const a = cache().getCommit(headOid);
  const b = cache().getCommit(targetOid);
  return a !== undefined && b !== undefined && a.tree_id === b.tree_id;
}
