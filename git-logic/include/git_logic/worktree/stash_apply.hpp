#pragma once
// Putting a stash entry's changes back into the working tree, as `git stash apply` does, through
// the working-tree writer.
#include <git2.h>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::worktree {

// Writes the changes of the stash entry `stash` (made on the commit HEAD names now, as a rebase's
// autostash is) into the working tree: changed and removed files as they were, left unstaged,
// and files the entry added staged as new, as `git stash apply` leaves them. Refused before
// anything changes: an entry made on another commit or holding untracked files (a merge would
// be needed), a held index lock, and a file the writes would overwrite that has changes or is
// untracked (libgit2's words). A failure after files were written names them.
shared_contracts::Result<void> apply_stash_on_its_base(git_repository* repository,
                                                       const shared_contracts::ObjectId& stash);

}  // namespace git_logic::worktree
