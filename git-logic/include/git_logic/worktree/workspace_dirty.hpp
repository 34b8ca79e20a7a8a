#pragma once
// Whether the index or the working tree differs from HEAD.
#include <git2.h>

#include <functional>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// HEAD's tree (the empty tree on an unborn branch) against the index, then the index against
// the working tree; untracked files that are not ignored count as changes, ignored files do not,
// nor do the files of skip-worktree entries (a sparse checkout), which git does not look at.
// `meanwhile` runs while the working tree is scanned, once HEAD's tree was found to be the
// index's (not at all where it is not: the workspace is dirty then), on another thread than the
// caller's: `repository` is its own to use until it returns (the scan only reads the entries of
// the repository's index, which must not change meanwhile).
shared_contracts::Result<bool> is_workspace_dirty(git_repository* repository,
                                                  const std::function<void()>& meanwhile = {});

}  // namespace git_logic::worktree
