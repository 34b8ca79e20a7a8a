/*
 * Turns the state of a cherry-pick stopped by a conflict into the reason reported for the pause.
 * The first remaining commit is taken as the conflicting one, and it is combined with the current
 * tip only after both are known to exist.
 */
#include "git_logic/sequencer/cherry_pick_conflict.hpp"

namespace git_logic::sequencer {

namespace sc = shared_contracts;

sc::ConflictMetadata build_cherry_pick_conflict_metadata(const sc::BranchRef& target_branch,
                                                         const sc::CachedCommit& current_tip,
                                                         const sc::CachedCommit& commit) {
    return sc::ConflictMetadata{
        sc::conflict_side::Branch{std::string(sc::branch_short_name(target_branch.name)), current_tip.id},
        sc::conflict_side::Commit{commit.id, commit.title}, sc::ConflictOperation::CherryPick};
}

// The pointer refers to the caller's own element, so it is valid only while the storage behind the
// span is.
sc::Result<const sc::CachedCommit*> first_remaining_commit(std::span<const sc::CachedCommit> remaining) {
    if (remaining.empty()) return std::unexpected(sc::BackendError::generic("No conflicting commit found in state"));
    return &remaining.front();
}

sc::Result<sc::PauseReason> build_cherry_pick_pause_reason(const CherryPickPauseState& state) {
    auto commit = first_remaining_commit(state.remaining);
    if (!commit) return std::unexpected(commit.error());
    if (state.current_tip == nullptr)
        return std::unexpected(sc::BackendError::generic("No current tip in cherry-pick state"));
    // The index counts from 0 and the reported step from 1: current_index 0 is shown as step 1 of
    // total_steps.
    return sc::pause_reason::InternalDiskConflict{
        state.current_index + 1, state.total_steps, (*commit)->id, state.current_tip->id,
        build_cherry_pick_conflict_metadata(state.target_branch, *state.current_tip, **commit)};
}

}  // namespace git_logic::sequencer
