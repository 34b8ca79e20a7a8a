#pragma once
// AbortExternalOperation: aborts a merge, revert, cherry-pick, cherry-pick sequence or rebase in
// progress in the Git directory, whoever started it, and puts HEAD back where it was. With
// nothing in progress it is refused and changes nothing.
//
// A merge, revert or single cherry-pick is undone the way `git merge --abort` does it: only the
// paths the operation touched are restored, other uncommitted edits stay. A sequence of picks
// or reverts (git's, or a rewrite of ours paused on disk) goes back to its starting commit the
// same way (sequencer::abort_sequence): refused when its branch was moved by another program or
// while a pick is in progress on top of commits made meanwhile; when the stopped pick was
// already committed, only the sequence's state is removed, as git does. A rebase is reset hard to its original commit, as
// `git rebase --abort` does, and the changes it stashed when it started are applied again.
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"

namespace git_logic::operations {

inline constexpr const char* kAbortExternalLogTarget = "git_logic::operations::abort_external";

// The refusal when no merge, revert, cherry-pick or rebase is in progress (git's "There is no
// merge to abort"); nothing is changed.
inline constexpr std::string_view kNothingToAbortText =
    "There is nothing to abort: no merge, cherry-pick, revert or rebase is in progress.";

struct AbortExternalPlan {};

struct AbortExternalOperation {
    using Plan = AbortExternalPlan;
    using State = PendingActionState<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan) { return State{std::nullopt, share_plan(std::move(plan))}; }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
