// Derived names of branches for display and filtering.
import type { BranchInfo } from "@/types/contracts";

export interface DecoratedBranch {
  id: string;
  headOid: string;
  upstreamId: string | null;
  ahead: number;
  behind: number;
  isLocal: boolean;
  displayName: string;
  remoteName: string | null;
  searchText: string;
}

/** refs/heads/feature/x -> feature/x; refs/remotes/origin/main -> main; the whole id when nothing is left. */
export function shortBranchName(id: string, isLocal: boolean): string {
  const short = id
    .split("/")
    .slice(isLocal ? 2 : 3)
    .join("/");
  return short || id;
}

/** The remote of a remote-tracking reference name (its third part), or null. */
export function remoteOfRef(id: string): string | null {
  return id.split("/")[2] || null;
}

export function decorateBranch(branch: BranchInfo): DecoratedBranch {
  const short = shortBranchName(branch.id, branch.isLocal);
  const remoteName = branch.isLocal ? null : remoteOfRef(branch.id);
  const displayName = branch.isLocal ? short : `${remoteName ?? "unknown"}/${short}`;
  const words = [displayName, short];
  if (remoteName) words.push(remoteName);
  if (branch.upstreamId) {
    const upstreamShort = shortBranchName(branch.upstreamId, false);
    if (upstreamShort) words.push(upstreamShort);
    const upstreamRemote = remoteOfRef(branch.upstreamId);
    if (upstreamRemote) words.push(upstreamRemote);
  }
  return {
    id: branch.id,
    headOid: branch.headOid,
    upstreamId: branch.upstreamId,
    ahead: branch.ahead,
    behind: branch.behind,
    isLocal: branch.isLocal,
    displayName,
    remoteName,
    searchText: words.join(" ").toLowerCase(),
  };
}
