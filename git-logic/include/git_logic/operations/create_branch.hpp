#pragma once
// CreateBranchOperation: a new local branch at the commit of a source reference, or, without a
// source, HEAD pointed at a new unborn branch; on request the workspace switches to it.
#include <optional>
#include <string>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kCreateBranchLogTarget = "git_logic::operations::create_branch";

struct CreateBranchPlan {
    std::string new_branch_name;
    std::optional<shared_contracts::ObjectId> source_commit;  // none: an unborn branch
    bool switch_after_creation = false;
    std::string source_ref;  // the reference it starts from, as given
};

struct CreateBranchOperation {
    shared_contracts::CreateBranchArgs args;

    using Plan = CreateBranchPlan;
    using State = SharedPlan<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan) { return share_plan(std::move(plan)); }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
