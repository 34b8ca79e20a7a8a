#pragma once
// Aborting a sequence of picks or reverts paused in the Git directory (git's own, or a rewrite of
// ours whose conflict was checked out to disk), the way `git cherry-pick --abort` and
// `git revert --abort` do, and never over work another program did meanwhile.
#include <git2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/filters/checkout_metadata.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::sequencer {

// Where the sequence started (sequencer/head, sequencer/original-head-ref).
struct SequenceStart {
    std::string_view operation;                    // "cherry-pick", "revert" or "rebase", for the texts
    shared_contracts::ObjectId original_head;      // the commit HEAD named
    std::optional<std::string> original_head_ref;  // the local branch HEAD was on; none: detached
    // Where the pause left HEAD, when the caller knows it (a replay of our own that made the
    // commit); otherwise sequencer/abort-safety tells.
    std::optional<shared_contracts::ObjectId> stopped_at = std::nullopt;
};

enum class SequenceAbort {
    Rewound,           // back at the start: HEAD, index and files of the paused paths
    StateRemovedOnly,  // commits were made since the sequence stopped: kept, only its state went
};

// With HEAD where the sequence last stopped (sequencer/abort-safety), or already at the start:
// `git reset --merge` to the start (unrelated edits stay), the state files go, and HEAD is put
// back on its branch. Refused with nothing changed when that branch is no longer where the
// sequence started (another program moved it; both ids named).
//
// With HEAD elsewhere (commits made after the stop), nothing is rewound, as git does: when no
// pick is in progress any more (its commit was made), only the sequence's state files are
// removed; while a pick is still in progress the abort is refused, naming both ids. A filter
// process is told the start's commit alone, as git's `cherry-pick --abort` (`git reset --merge
// <commit>`) tells it.
shared_contracts::Result<SequenceAbort> abort_sequence(git_repository* repository, const SequenceStart& start);

// Back to where a paused rewrite started, wherever HEAD is now: refused with nothing changed
// when HEAD left its branch for the pause and that branch is no longer where the rewrite started
// (another program moved it); otherwise `reset_merge` to the start, with all its refusals
// (unstaged changes and untracked files it would overwrite, a file where a folder must be),
// `before_cleanup`, the state files removed, and HEAD put back on its branch. A filter process is
// told `told` of each file it smudges.
shared_contracts::Result<void> rewind_to_start(git_repository* repository, const SequenceStart& start,
                                               const filters::CheckoutMetadata& told,
                                               std::string_view cleanup_context,
                                               const std::function<shared_contracts::Result<void>()>& before_cleanup = {});

}  // namespace git_logic::sequencer
