/*
 * Turns the merge arguments into a plan: prepare needs an expiring operation because it moves args
 * out, initial_state shares that plan beside an empty optional, and execute returns a generic
 * error without touching the repository.
 */
#include "git_logic/operations/merge_branch.hpp"

#include "git_logic/operations/trivial_prepare.hpp"

namespace git_logic::operations {

Result<MergeBranchOperation::Plan> MergeBranchOperation::prepare(const ExecutionContext&) && {
    return trivial_prepare(std::move(args));
}

MergeBranchOperation::State MergeBranchOperation::initial_state(Plan plan) {
    return State{std::nullopt, share_plan(std::move(plan))};
}

Result<ExecutionOutcome<MergeBranchOperation::State>> MergeBranchOperation::execute(const ExecutionContext&, State) {
    return std::unexpected(shared_contracts::BackendError::generic(kMergeBranchNotImplemented));
}

}  // namespace git_logic::operations
