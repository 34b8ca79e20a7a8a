#pragma once
// DeleteBranchOperation: deletes a local branch that is not checked out. The tip it pointed to
// is logged and reported, so that `git branch <name> <id>` brings it back.
#include <string>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kDeleteBranchLogTarget = "git_logic::operations::delete_branch";

struct DeleteBranchPlan {
    std::string branch_name;  // the short name
};

struct DeleteBranchOperation {
    shared_contracts::DeleteBranchArgs args;

    using Plan = DeleteBranchPlan;
    using State = SharedPlan<Plan>;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan) { return share_plan(std::move(plan)); }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
