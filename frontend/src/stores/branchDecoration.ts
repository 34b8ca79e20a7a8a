// Derived names of branches for display and filtering.
import type { BranchInfo } from "@/types/contracts";

export interface DecoratedBranch {
  id: string;
  headOid: string;
  upstreamId: string | null;
  /** null: the back end could not count them (unknown, not 0). */
  ahead: number | null;
  behind: number | null;
  isLocal: boolean;
  displayName: string;
  /** The remote of a remote-tracking branch, as the back end names it. */
  remoteName: string | null;
  /** A local branch's upstream remote and push remote, as the back end names them. */
  upstreamRemote: string | null;
  pushRemote: string | null;
  searchText: string;
}

/**
 * refs/heads/feature/x -> feature/x; refs/remotes/team/x/main of the remote team/x -> main; the
 * whole id when nothing is left. A remote branch whose remote is not known loses refs/remotes/ alone.
 */
export function shortBranchName(id: string, isLocal: boolean, remoteName: string | null = null): string {
  const prefix = isLocal ? "refs/heads/" : remoteName ? `refs/remotes/${remoteName}/` : "refs/remotes/";
  const short = id.startsWith(prefix) ? id.slice(prefix.length) : id;
  return short || id;
}

export function decorateBranch(branch: BranchInfo): DecoratedBranch {
  const remoteName = branch.isLocal ? null : (branch.remoteName ?? null);
  const upstreamRemote = branch.isLocal ? (branch.remoteName ?? null) : null;
  const pushRemote = branch.isLocal ? (branch.pushRemoteName ?? null) : null;
  const short = shortBranchName(branch.id, branch.isLocal, remoteName);
  const displayName = branch.isLocal || !remoteName ? short : `${remoteName}/${short}`;
  const words = [displayName, short];
  if (remoteName) words.push(remoteName);
  if (branch.upstreamId) {
    const upstreamLocal = branch.upstreamId.startsWith("refs/heads/");
    const upstreamShort = shortBranchName(branch.upstreamId, upstreamLocal, upstreamRemote);
    if (upstreamShort) words.push(upstreamShort);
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
    upstreamRemote,
    pushRemote,
    searchText: words.join(" ").toLowerCase(),
  };
}
