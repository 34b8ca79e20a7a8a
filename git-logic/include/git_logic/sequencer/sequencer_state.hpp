#pragma once
// Git's cherry-pick sequencer files, so that Git (status, cherry-pick --continue / --abort) and
// our own abort see the paused rewrite as a cherry-pick in progress.
#include <git2.h>

#include <span>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

// The exact contents of sequencer/opts.
inline constexpr std::string_view kSequencerOpts =
    "[options]\n\tallow-empty = true\n\tkeep-redundant-commits = true\n\tmainline = 1\n";

// "pick <40-digit id> <first line of the title>\n" per remaining commit, in order.
std::string sequencer_todo_text(std::span<const shared_contracts::CachedCommit> remaining_commits);

// Writes sequencer/head, abort-safety, opts, original-head-ref and todo and, when a commit
// remains, CHERRY_PICK_HEAD (the first remaining commit) and MERGE_MSG (as given).
// `original_head` is the commit HEAD named when the operation started: it is where
// `git cherry-pick --abort` and our own abort return. `current_tip` is the commit HEAD is
// detached at while the conflict is on disk (sequencer/abort-safety: git rewinds only from
// there). Every file is written whole (a temporary file of a unique name, fsync, rename); a new
// sequencer folder is filled under a temporary name and renamed into place complete, and in a
// folder that exists already head and abort-safety are replaced first. The first failure ends
// the call.
// The two halves of write_sequencer_state, in the order a disk pause writes them: the files that
// name where the sequence started and where HEAD stops (sequencer/), before HEAD or any file
// changes; the pick in progress (CHERRY_PICK_HEAD, MERGE_MSG) once the conflict is
// on disk. Between the two, `git cherry-pick --abort` and ours both undo what was done.
shared_contracts::Result<void> write_sequence_files(git_repository* repository,
                                                    std::span<const shared_contracts::CachedCommit> remaining_commits,
                                                    const shared_contracts::CachedCommit& current_tip,
                                                    const shared_contracts::ObjectId& original_head,
                                                    std::string_view original_head_ref);
shared_contracts::Result<void> write_pick_files(git_repository* repository,
                                                std::span<const shared_contracts::CachedCommit> remaining_commits,
                                                std::string_view merge_message);

shared_contracts::Result<void> write_sequencer_state(git_repository* repository,
                                                     std::span<const shared_contracts::CachedCommit> remaining_commits,
                                                     const shared_contracts::CachedCommit& current_tip,
                                                     const shared_contracts::ObjectId& original_head,
                                                     std::string_view original_head_ref, std::string_view merge_message);

}  // namespace git_logic::sequencer
