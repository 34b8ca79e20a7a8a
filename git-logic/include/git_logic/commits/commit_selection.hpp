#pragma once
// What a commit composed from intents may leave out of the index, checked before anything is
// written: a file whose conflict is unresolved is never committed as it stands, and a merge
// waiting for its commit is concluded only with everything it staged, as `git commit` refuses
// a partial commit during a merge.
#include <git2.h>

#include <span>

#include "shared_contracts/command_args.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::commits {

inline constexpr const char* kPartialCommitDuringMerge = "cannot do a partial commit during a merge.";

// Refuses, in this order:
// - an intent whose path (or old path) still has conflict stages in the index, unless the
//   intent chooses a side of that conflict (ConflictFromIndex, ConflictFromConflictData):
//   "Resolve the conflict in '<path>' first: ...";
// - while `merging`: a conflicted path no intent names, with the same text; then a path whose
//   index entry differs from `head_tree` (nullptr on an unborn branch) that no intent names:
//   kPartialCommitDuringMerge followed by the paths left out.
shared_contracts::Result<void> check_commit_selection(git_repository* repository, const git_tree* head_tree,
                                                      std::span<const shared_contracts::FileModificationIntent> intents,
                                                      bool merging);

}  // namespace git_logic::commits
