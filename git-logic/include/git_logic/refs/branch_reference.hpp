#pragma once
// Moving a branch (or a detached HEAD) to a new commit, only from where the caller last saw it.
#include <git2.h>

#include <optional>
#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::refs {

inline constexpr const char* kUpdateReflogMessage = "Update via update_branch_reference";
inline constexpr const char* kUnbornReflogMessage = "Create branch via update_branch_reference (unborn branch)";

// Moves the local branch `reference_name` (a full "refs/heads/..." name) to `commit_id`. Every
// operation that moves a branch does it here, so every move passes the same guard
// (check_branch_may_move): HEAD, tags, remote-tracking branches and branches another worktree
// has checked out are refused before anything changes.
//
// `expected_target` is where the caller last saw the branch. The move is a compare-and-swap:
// when another program moved the branch meanwhile, nothing changes and the call fails naming
// both ids. The commit and its tree must exist in the object database. `reflog_message` is
// recorded in the branch's log.
shared_contracts::Result<void> update_branch_reference(git_repository* repository, std::string_view reference_name,
                                                       const shared_contracts::ObjectId& commit_id,
                                                       const std::optional<shared_contracts::ObjectId>& expected_target,
                                                       std::string_view reflog_message = kUpdateReflogMessage);

// Moves HEAD as `git commit` and `git reset` do: the branch HEAD is attached to (guarded as
// above; created when it is unborn, then `expected_target` is nothing), or a detached HEAD
// itself. Same compare-and-swap and failures as update_branch_reference.
shared_contracts::Result<void> update_head_reference(git_repository* repository,
                                                     const shared_contracts::ObjectId& commit_id,
                                                     const std::optional<shared_contracts::ObjectId>& expected_target,
                                                     std::string_view reflog_message = kUpdateReflogMessage);

// Deletes the local branch `reference_name` (and its reflog), guarded as a move is, only while it still points at
// `expected_target`; a reference another program moved meanwhile is left unchanged and the call
// fails naming both ids. Contexts: "Branch reference not found", "Failed to delete branch
// reference".
shared_contracts::Result<void> delete_branch_reference(git_repository* repository, std::string_view reference_name,
                                                       const shared_contracts::ObjectId& expected_target);

// Whether the local branch `reference_name` may move (check_branch_may_move) and still names
// `expected_target`: the same failure as update_branch_reference (naming both ids) when
// another program moved it, and the lookup failure when it is gone. Lets a caller refuse
// before it changes anything else.
shared_contracts::Result<void> verify_branch_target(git_repository* repository, std::string_view reference_name,
                                                    const shared_contracts::ObjectId& expected_target);

}  // namespace git_logic::refs
