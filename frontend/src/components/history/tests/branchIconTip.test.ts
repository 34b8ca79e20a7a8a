// The branch icon's tooltip names the upstream's remote as the back end names it: a remote called
// team/x is not cut at the third slash.
import { describe, expect, it } from "vitest";
import { decorateBranch } from "@/stores/branchDecoration";
import { branchInfo } from "@/test-utils/statePayloads";
import { branchIconTip } from "../BranchPicker";

const local = (upstreamId: string | null, remote: string | null) =>
  decorateBranch({ ...branchInfo("refs/heads/main"), upstreamId, remoteName: remote });

describe("branch icon tooltip", () => {
  it.each([
    ["origin", local("refs/remotes/origin/main", "origin"), "Local branch tracking origin/main"],
    ["a remote whose name holds a slash", local("refs/remotes/team/x/main", "team/x"), "Local branch tracking team/x/main"],
    ["a branch name that holds slashes", local("refs/remotes/origin/a/b", "origin"), "Local branch tracking origin/a/b"],
    ["a local upstream", local("refs/heads/base", "."), "Local branch tracking base"],
    ["a tracking ref outside refs/remotes", local("refs/tracking/A/main", "A"), "Local branch tracking refs/tracking/A/main"],
    ["no upstream", local(null, null), "Local branch (not tracking any remote)"],
    ["a remote branch", decorateBranch(branchInfo("refs/remotes/team/x/main", undefined, false, "team/x")), "Remote branch from team/x"],
  ])("%s", (_name, branch, tip) => {
    expect(branchIconTip(branch)).toBe(tip);
  });
});
