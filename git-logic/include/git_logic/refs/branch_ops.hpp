#pragma once
// Local branches: valid names, creation without overwriting, deletion that reports the tip it
// removed, attaching HEAD, and the ancestry test of a fast-forward.
#include <git2.h>

#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::refs {

// Whether "refs/heads/" + `short_name` is a valid reference name (a NUL makes it invalid).
bool is_valid_branch_name(std::string_view short_name);

// Whether the local branch refs/heads/<short_name> exists; any failure counts as absence.
bool local_branch_exists(git_repository* repository, std::string_view short_name);
// Whether the remote-tracking branch refs/remotes/<name> exists; any failure counts as absence.
bool remote_branch_exists(git_repository* repository, std::string_view name);

// Creates refs/heads/<short_name> at the commit; an existing branch is never overwritten.
// A failure is Generic: `failure_context`, ": " and the libgit2 error text.
shared_contracts::Result<void> create_local_branch(git_repository* repository, std::string_view short_name,
                                                   const shared_contracts::ObjectId& commit_id,
                                                   std::string_view failure_context);

// Deletes refs/heads/<short_name> and returns the commit it pointed to, so that it can be
// recreated. Lookup failure: context "Branch '{}' not found"; deletion failure: context
// "Failed to delete branch '{}'".
shared_contracts::Result<shared_contracts::ObjectId> delete_local_branch(git_repository* repository,
                                                                         std::string_view short_name);

// Writes branch.<short_name>.remote and branch.<short_name>.merge, as `git branch --track` does.
shared_contracts::Result<void> set_upstream(git_repository* repository, std::string_view short_name,
                                            std::string_view remote, std::string_view merge);

// Makes the remote-tracking reference the upstream of refs/heads/<short_name>, as
// `git branch --set-upstream-to` does: branch.<short_name>.remote names the one remote whose fetch
// refspecs map a branch of theirs onto it, branch.<short_name>.merge that branch. False, and
// nothing written, when no remote or more than one maps onto it.
shared_contracts::Result<bool> track_remote_branch(git_repository* repository, std::string_view short_name,
                                                   std::string_view remote_tracking_ref);

// Points HEAD at a full reference name, which need not exist yet (an unborn branch); nothing is
// written when HEAD already names it.
shared_contracts::Result<void> attach_head(git_repository* repository, std::string_view reference_name,
                                           std::string_view failure_context);

// Whether `descendant` has `ancestor` in its history (a commit is not its own descendant).
// A failure is Generic with the context "Failed to check ancestry relationship".
shared_contracts::Result<bool> is_descendant_of(git_repository* repository, const shared_contracts::ObjectId& descendant,
                                                const shared_contracts::ObjectId& ancestor);

}  // namespace git_logic::refs
