#pragma once
// A commit made while another program's merge, cherry-pick or revert waits for it: the commit
// completes that operation the way `git commit` does.
#include <git2.h>

#include <vector>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// The commits listed in MERGE_HEAD, in file order; empty when no merge is in progress. They are
// the further parents of the commit that concludes the merge. An unreadable MERGE_HEAD fails
// with the libgit2 text and the context "Failed to read MERGE_HEAD".
shared_contracts::Result<std::vector<shared_contracts::ObjectId>> read_merge_heads(git_repository* repository);

// After the branch has moved to the new commit: removes the state files `git commit` removes.
// CHERRY_PICK_HEAD and REVERT_HEAD go; when one of them was there and the sequencer's todo list
// holds no further step, the sequencer folder goes too (a longer cherry-pick or revert keeps it,
// so that `git cherry-pick --continue` carries on). MERGE_HEAD, MERGE_MSG, MERGE_MODE,
// SQUASH_MSG and AUTO_MERGE go in every case. Other operations' state (a rebase) is left alone. Returns whether
// anything was removed.
shared_contracts::Result<bool> remove_state_files_after_commit(git_repository* repository);

}  // namespace git_logic::commits
