#pragma once
// Removing the state files of an interrupted merge, revert, cherry-pick or rebase.
#include <git2.h>

#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::sequencer {

// Removes what git keeps while a merge, revert, cherry-pick or rebase is in progress, as git's
// own aborts do: the folders sequencer/, rebase-merge/ and rebase-apply/, each moved aside by one
// rename and then deleted (a kill leaves a whole folder or none, and at worst a
// `<name>.tmp-removed-<pid>` folder that the next clean-up deletes), then CHERRY_PICK_HEAD,
// REVERT_HEAD, MERGE_HEAD, REBASE_HEAD, AUTO_MERGE, MERGE_MODE and MERGE_MSG. A failure is
// Generic: `failure_context`, ": ", what could not be removed and why.
// Removes CHERRY_PICK_HEAD and REVERT_HEAD only: no pick is in progress any more, while the
// sequence's own state stays for git's abort and ours.
shared_contracts::Result<void> end_pick_in_progress(git_repository* repository, std::string_view failure_context);

shared_contracts::Result<void> cleanup_operation_state(git_repository* repository, std::string_view failure_context);

}  // namespace git_logic::sequencer
