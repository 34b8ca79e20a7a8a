/*
 * Prepares without looking at the repository and always succeeds, so the outcome rests with
 * execute, which answers with one fixed error and changes nothing. Between them the plan is
 * wrapped in a state whose first member starts empty.
 */
#include "git_logic/operations/continue_external.hpp"

#include "git_logic/operations/runner_log.hpp"

namespace git_logic::operations {

Result<ContinueExternalPlan> ContinueExternalOperation::prepare(const ExecutionContext&) && {
    operation_logger(kContinueExternalLogTarget).debug("Continue-external: Preparing plan");
    return ContinueExternalPlan{};
}

ContinueExternalOperation::State ContinueExternalOperation::initial_state(Plan plan) {
    return State{std::nullopt, share_plan(std::move(plan))};
}

Result<ExecutionOutcome<ContinueExternalOperation::State>> ContinueExternalOperation::execute(const ExecutionContext&,
                                                                                             State) {
    return std::unexpected(shared_contracts::BackendError::generic(kContinueExternalNotImplemented));
}

}  // namespace git_logic::operations
