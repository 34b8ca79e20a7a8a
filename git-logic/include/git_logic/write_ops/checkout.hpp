#pragma once
// Bringing the working tree and the index to a commit's tree, safely and with progress.
// HEAD and branches are left as they are: the caller moves them separately.
#include <git2.h>

#include "git_logic/write_ops/progress.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/operation_records.hpp"

namespace git_logic::write_ops {

inline constexpr const char* kLfsCheckoutRefusal = "Git LFS is not yet supported for checkout operations.";
inline constexpr const char* kDirtyCheckoutRefusal =
    "Workspace is dirty, please commit or stash changes before checking out a commit.";

// Nothing to do when HEAD already names the commit or a commit with the same tree. Refuses,
// before anything changes, a repository that uses Git LFS and a dirty working tree. The
// checkout itself is libgit2's safe strategy (never overwrites uncommitted changes) with
// progress on the status channel at most every 50 ms.
shared_contracts::Result<void> checkout_commit(git_repository* repository, const shared_contracts::ObjectId& commit_id,
                                               const StatusSender& status_sender,
                                               const shared_contracts::OperationMetadata& metadata);

// The commit HEAD names: its direct target, else HEAD peeled to a commit.
shared_contracts::Result<shared_contracts::ObjectId> resolve_head_commit(git_repository* repository);

}  // namespace git_logic::write_ops
