#pragma once
// Putting a paused in-memory conflict into the working tree and the index, for the user to
// resolve there.
#include <git2.h>

#include "git_logic/write_ops/progress.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::write_ops {

// Checks out `ours` (the new parent; a dirty tree or a Git LFS repository is refused before
// anything changes), detaches HEAD there, repeats the replay's three-way merge (ancestor =
// the conflicting commit's old parent, null for a root commit: the empty tree) and checks the
// merged index out: merged files, conflicted files with markers labelled "HEAD" and
// "<id> <title>", and the stage 1/2/3 entries in the repository's index.
shared_contracts::Result<void> checkout_merge_to_disk(git_repository* repository,
                                                      const shared_contracts::CachedCommit& ours,
                                                      const shared_contracts::CachedCommit& theirs,
                                                      const shared_contracts::CachedCommit* ancestor,
                                                      const StatusSender& status_sender,
                                                      const shared_contracts::OperationMetadata& metadata);

}  // namespace git_logic::write_ops
