#pragma once
// ResetBranchToRefOperation: resetting a branch to a reference. Accepted end to end but not carried out yet: prepare hands
// back the two reference names, execute fails with "Branch reset is not yet implemented" and changes nothing.
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kResetBranchToRefNotImplemented = "Branch reset is not yet implemented";

struct ResetBranchToRefOperation {
    shared_contracts::ResetBranchToRefArgs args;

    using Plan = shared_contracts::ResetBranchToRefArgs;
    using State = PendingActionState<Plan>;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
