#pragma once
// SwitchBranchOperation: checks out another branch and attaches HEAD to it. A remote-tracking
// branch switches to the local branch named after the remote's branch it stands for (through
// the remote's fetch refspecs), created with that upstream when it does not exist yet; refused,
// as git refuses, when no remote's refspecs or several remotes' map onto it.
// Switching to the branch already checked out ends Cancelled.
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kSwitchBranchLogTarget = "git_logic::operations::switch_branch";
inline constexpr const char* kDirtyWorkspaceRefusal =
    "Workspace is dirty. This operation requires a clean working directory.";

struct SwitchBranchPlan {
    shared_contracts::BranchRef branch_ref;
};

struct SwitchBranchOperation {
    shared_contracts::BranchRef branch_ref;

    using Plan = SwitchBranchPlan;
    using State = SharedPlan<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan) { return share_plan(std::move(plan)); }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
