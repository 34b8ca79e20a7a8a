#pragma once
// Removing the state files of an interrupted merge, revert, cherry-pick or rebase.
#include <git2.h>

#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::write_ops {

// libgit2's clean-up (MERGE_HEAD, MERGE_MSG, REVERT_HEAD, CHERRY_PICK_HEAD, sequencer/,
// rebase-merge/, rebase-apply/, ...) plus AUTO_MERGE, which git writes beside a conflicted merge,
// and REBASE_HEAD, which names the commit a rebase stopped at; git removes both with the others. A failure is Generic: `failure_context`, ": ", the libgit2 text.
shared_contracts::Result<void> cleanup_operation_state(git_repository* repository, std::string_view failure_context);

}  // namespace git_logic::write_ops
