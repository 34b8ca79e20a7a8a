#pragma once
// Whether the index or the working tree differs from HEAD.
#include <git2.h>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// HEAD's tree (the empty tree on an unborn branch) against the index, then the index against
// the working tree; untracked files that are not ignored count as changes, ignored files do not,
// nor do the files of skip-worktree entries (a sparse checkout), which git does not look at.
shared_contracts::Result<bool> is_workspace_dirty(git_repository* repository);

}  // namespace git_logic::worktree
