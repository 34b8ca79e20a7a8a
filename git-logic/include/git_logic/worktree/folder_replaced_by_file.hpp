#pragma once
// A checkout that puts a file where a tracked folder stands removes what the folder holds only as
// git's switch does: the files the index tracks, and those a ".gitignore" (in the folder, below
// it or above it) ignores. git does not read info/exclude or core.excludesFile for this, so a
// file ignored only there is kept, and the checkout refused.
#include <git2.h>

#include <span>

#include "git_logic/worktree/tree_changes.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// Before anything is written: fails with git's words ("Updating the following directories would
// lose untracked files in them: a") when a folder that `changes` replaces by a file (or link or
// submodule) holds any other file. `index` is the index as the checkout begins.
shared_contracts::Result<void> check_folders_replaced_by_files(git_repository* repository, git_index* index,
                                                               std::span<const worktree::TreeChange> changes);

}  // namespace git_logic::worktree
