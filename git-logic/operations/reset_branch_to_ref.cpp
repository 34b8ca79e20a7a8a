/*
 * Passes the operation's arguments through unchanged as its plan and shares that plan through the
 * state. Neither prepare nor execute uses the context, and execute answers with an error, so no
 * reference moves.
 */
#include "git_logic/operations/reset_branch_to_ref.hpp"

#include "git_logic/operations/trivial_prepare.hpp"

namespace git_logic::operations {

Result<ResetBranchToRefOperation::Plan> ResetBranchToRefOperation::prepare(const ExecutionContext&) && {
    return trivial_prepare(std::move(args));
}

ResetBranchToRefOperation::State ResetBranchToRefOperation::initial_state(Plan plan) {
    return State{std::nullopt, share_plan(std::move(plan))};
}

Result<ExecutionOutcome<ResetBranchToRefOperation::State>> ResetBranchToRefOperation::execute(const ExecutionContext&, State) {
    return std::unexpected(shared_contracts::BackendError::generic(kResetBranchToRefNotImplemented));
}

}  // namespace git_logic::operations
