#pragma once
// The two forms of execution state the operations use.
#include <memory>
#include <optional>

#include "shared_contracts/operation_records.hpp"

namespace git_logic::operations {

// The prepared plan, shared read-only by the runner's state and every pass's copy.
template <class Plan>
using SharedPlan = std::shared_ptr<const Plan>;

// A state with room for the user's decision, followed by the shared plan.
template <class Plan>
struct PendingActionState {
    std::optional<shared_contracts::UserAction> pending_action;
    SharedPlan<Plan> plan;
};

template <class Plan>
SharedPlan<Plan> share_plan(Plan plan) {
    return std::make_shared<const Plan>(std::move(plan));
}

}  // namespace git_logic::operations
