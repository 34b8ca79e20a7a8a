/*
 * Turns the rebase arguments into a plan: prepare consumes the operation by moving args out,
 * initial_state shares the plan beside an empty optional, and execute returns a generic error,
 * using neither context nor state.
 */
#include "git_logic/operations/rebase_branch.hpp"

#include "git_logic/operations/trivial_prepare.hpp"

namespace git_logic::operations {

Result<RebaseBranchOperation::Plan> RebaseBranchOperation::prepare(const ExecutionContext&) && {
    return trivial_prepare(std::move(args));
}

RebaseBranchOperation::State RebaseBranchOperation::initial_state(Plan plan) {
    return State{std::nullopt, share_plan(std::move(plan))};
}

Result<ExecutionOutcome<RebaseBranchOperation::State>> RebaseBranchOperation::execute(const ExecutionContext&, State) {
    return std::unexpected(shared_contracts::BackendError::generic(kRebaseBranchNotImplemented));
}

}  // namespace git_logic::operations
