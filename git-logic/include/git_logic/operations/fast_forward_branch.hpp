#pragma once
// FastForwardBranchOperation: moves a branch forward to the commit of another reference when
// that commit descends from the branch's commit; a checked-out branch brings the working
// directory along. The move is a compare-and-swap from the commit seen when planning.
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kFastForwardBranchLogTarget = "git_logic::operations::fast_forward_branch";
inline constexpr const char* kFastForwardReflogMessage = "Fast-forward branch";

struct FastForwardBranchPlan {
    shared_contracts::BranchRef branch_to_update;
    shared_contracts::BranchRef target_ref;
    shared_contracts::ObjectId current_commit;
    shared_contracts::ObjectId target_commit;
    bool is_checked_out = false;
};

struct FastForwardBranchOperation {
    shared_contracts::FastForwardBranchArgs args;

    using Plan = FastForwardBranchPlan;
    using State = SharedPlan<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan) { return share_plan(std::move(plan)); }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
