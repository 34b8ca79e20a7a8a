#pragma once
// Where the conflicts of a merged index land when it is checked out. libgit2's checkout writes
// some conflicted files under a name of its own, beside the path: a file whose path is also a
// folder of the merge ("x~HEAD"), and a path that a rename on one side and an addition on the
// other both claim ("n.md~HEAD" and "n.md~<theirs>"). The index keeps those conflicts under the
// path, so the files written are untracked: no abort (ours or git's reset) removes them, and git
// never sees them as part of the conflict. Placed first, every conflicted file is written where
// its index entries are, as git writes and records them.
#include <git2.h>

#include "git_logic/worktree/file_directory_clash.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::sequencer {

// Rewrites the conflicts of `merged` as git stops with them:
// - a conflicted file of one side whose path is also a folder of the merge moves, with its
//   ancestor, beside the folder under git's name for it: `path~<ours label>` when ours holds the
//   file, `path~<theirs label>` when theirs does;
// - a rename on one side onto a path the other side also holds is no longer paired with its
//   source: the two files meet at that path as an add/add conflict (written with conflict
//   markers), and the source path, which the other side left as it was, is resolved as deleted
//   (a change the other side made there stays a conflict of its own).
shared_contracts::Result<void> place_conflicts_for_checkout(git_index* merged, const worktree::ClashLabels& aside);

}  // namespace git_logic::sequencer
