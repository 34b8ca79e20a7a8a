#pragma once
// Which references an operation may move: only local branches, and never one that another
// worktree of the repository has checked out (or is rebasing or bisecting), as `git branch -f`
// refuses it; this worktree's own branch always.
#include <git2.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::refs {

// The folder of another worktree of the repository (the main one or a linked one, never the
// one `repository` is) whose HEAD names `branch_ref`, or that is rebasing or bisecting it.
std::optional<std::filesystem::path> worktree_using_branch(git_repository* repository, std::string_view branch_ref);

// The folder of any worktree of the repository, this one included, whose HEAD names `branch_ref`
// or that is rebasing or bisecting it; the HEAD of a bare repository belongs to no worktree.
std::optional<std::filesystem::path> worktree_with_branch(git_repository* repository, std::string_view branch_ref);

// Refuses, before anything changes, a reference an operation must not move: a name outside
// "refs/heads/" (HEAD, a tag, a remote-tracking branch: "Cannot move '{}': only local branches
// (refs/heads/...) can be moved") and a branch another worktree uses ("cannot force update
// the branch '{}' checked out at '{}'", git's wording), unless this worktree has it checked out
// as well: its own branch moves as commits, resets and rebases move it in git.
shared_contracts::Result<void> check_branch_may_move(git_repository* repository, std::string_view reference_name);

}  // namespace git_logic::refs
