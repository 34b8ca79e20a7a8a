#pragma once
// ContinueExternalOperation: continuing a merge, revert, cherry-pick or rebase that another
// tool started. Accepted end to end but not carried out yet: prepare logs one line and
// plans nothing, execute fails with "Continue operation is not yet implemented"; the
// repository's state is not examined.
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"

namespace git_logic::operations {

inline constexpr const char* kContinueExternalLogTarget = "git_logic::operations::continue_external";
inline constexpr const char* kContinueExternalNotImplemented = "Continue operation is not yet implemented";

struct ContinueExternalPlan {};

struct ContinueExternalOperation {
    using Plan = ContinueExternalPlan;
    using State = PendingActionState<Plan>;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
