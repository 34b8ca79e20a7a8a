#pragma once
// DiscardWorkingDirectoryChangesOperation: throws away uncommitted changes, all of them (with
// the state files of an interrupted merge, revert or cherry-pick) or those of listed paths.
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kDiscardLogTarget = "git_logic::operations::discard_working_directory_changes";
inline constexpr const char* kDiscardDuringRebaseRefusal =
    "A rebase is in progress. Discarding all changes would delete its saved state (and any changes it stashed) and "
    "leave HEAD detached. Abort the rebase first.";

struct DiscardWorkingDirectoryChangesPlan {
    shared_contracts::DiscardMode mode;
};

struct DiscardWorkingDirectoryChangesOperation {
    shared_contracts::DiscardMode mode;

    using Plan = DiscardWorkingDirectoryChangesPlan;
    using State = PendingActionState<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan) { return State{std::nullopt, share_plan(std::move(plan))}; }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
