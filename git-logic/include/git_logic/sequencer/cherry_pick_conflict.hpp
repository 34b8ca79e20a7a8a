#pragma once
// How a paused cherry-pick describes its conflict: the two sides and the pause reason.
#include <cstdint>
#include <span>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

// What the pause reason reads of a cherry-pick's state.
struct CherryPickPauseState {
    std::uint32_t total_steps = 0;                                 // commits of the plan
    shared_contracts::BranchRef target_branch;
    std::uint32_t current_index = 0;                               // commit being applied, from 0
    std::span<const shared_contracts::CachedCommit> remaining;     // the first is the conflicting one
    const shared_contracts::CachedCommit* current_tip = nullptr;   // the commit the replay builds on
};

// ours = the target branch's short name at the current tip; theirs = the commit and its title.
shared_contracts::ConflictMetadata build_cherry_pick_conflict_metadata(const shared_contracts::BranchRef& target_branch,
                                                                       const shared_contracts::CachedCommit& current_tip,
                                                                       const shared_contracts::CachedCommit& commit);

// The first commit still to apply; Generic "No conflicting commit found in state" when none is left.
shared_contracts::Result<const shared_contracts::CachedCommit*> first_remaining_commit(
    std::span<const shared_contracts::CachedCommit> remaining);

// InternalDiskConflict {current_index + 1, total_steps, first remaining commit, current tip, metadata}.
shared_contracts::Result<shared_contracts::PauseReason> build_cherry_pick_pause_reason(const CherryPickPauseState& state);

}  // namespace git_logic::sequencer
