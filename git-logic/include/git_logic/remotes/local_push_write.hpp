#pragma once
// A push into a repository on this computer that has a working tree. libgit2 1.5's local
// transport refuses every such push ("local push doesn't (yet) support pushing to non-bare
// repos"); git's receive-pack takes it unless it would move a checked-out branch
// (receive.denyCurrentBranch, kept in local_receive_rules.hpp). Here it is written as
// receive-pack writes it: the objects the receiving repository's references do not reach go in
// one pack, then the reference moves by compare-and-swap against what the push saw listed,
// with "push" in its reflog. No file of the receiving working tree is written, but with
// receive.denyCurrentBranch updateInstead, as git's push-to-deploy: the checked-out branch's
// files are checked out there (refused while that working tree or its index has changes), under
// its index lock, before its branch moves, and put back when it cannot move.
#include <git2.h>

#include <optional>
#include <string>

#include "git_logic/remotes/local_receive_rules.hpp"
#include "git_logic/repository/progress.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

// Whether the folder `target` (as local_push_target gives it) is a repository with a working tree.
bool is_local_repository_with_worktree(const std::string& target);

// `update` (its new_id set) pushed from `pushing` into the repository at `target`; `listed_old`
// is what the push saw listed for the destination (nothing: the push creates it). Fails naming
// the reference when it moved since, or when the objects could not be written.
// `status_sender` and `metadata` carry the progress of a checkout there.
shared_contracts::Result<void> push_into_local_repository(git_repository& pushing, const std::string& target,
                                                          const LocalPushUpdate& update,
                                                          const std::optional<git_oid>& listed_old,
                                                          const repository::StatusSender& status_sender,
                                                          const shared_contracts::OperationMetadata& metadata);

}  // namespace git_logic::remotes
