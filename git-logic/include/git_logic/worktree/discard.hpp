#pragma once
// Throwing away uncommitted changes so that the chosen paths (or every changed path, untracked
// files included) match HEAD again. Paths are literal repository-relative paths, never patterns.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <git2.h>

#include "git_logic/worktree/write_cancellation.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// `paths` absent means every path the repository status reports (untracked files inside
// untracked directories included, ignored files not; names are bytes, UTF-8 or not). Given
// paths are checked first (no absolute path, empty, "." or ".." component, ".git" or NUL).
// A nested repository (an untracked folder with a ".git" of its own) is never touched, as
// `git clean -d` leaves it; the paths around it are discarded. With `cleanup_state` the state
// files of a merge, revert, cherry-pick or rebase in progress are removed afterwards (not on
// an unborn branch). With `cancel` (the operation's), the writes stop once it is set, before the
// index is written: what was written is put back and the failure is `write_cancelled()`.
shared_contracts::Result<void> discard_changes(git_repository* repository,
                                               const std::optional<std::vector<std::string>>& paths,
                                               bool cleanup_state, WriteCancellation cancel = nullptr);

// The unborn-branch road: deletes the paths from the working tree (directories recursively,
// symbolic links themselves and never their targets, nothing reached through a linked parent
// directory) and removes them from the index.
shared_contracts::Result<void> discard_on_unborn_branch(git_repository* repository, std::span<const std::string> paths);

}  // namespace git_logic::worktree
