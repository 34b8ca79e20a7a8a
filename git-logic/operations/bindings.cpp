/*
 * Turns a repository command into a running task. The command's alternative picks its operation
 * type and that type's slot at compile time; a filled slot is made into an operation and handed to
 * the runner, while an empty one still yields a task, whose result is an error. The same slots
 * answer whether a type is bound.
 */
#include "git_logic/operations/bindings.hpp"

#include <fmt/format.h>

namespace git_logic::operations {

// A type without a binding still gets metadata, marked as not cancellable.
shared_contracts::OperationMetadata make_operation_metadata(OperationType type) {
    const OperationBinding* binding = find_binding(type);
    return {shared_contracts::make_op_key(type), type, binding != nullptr && binding->is_cancellable};
}

namespace {

template <class Command>
RunnerTask spawn_bound(Command command, RunnerSetup setup) {
    constexpr OperationType type = CommandOperationType<Command>::value;
    using Slot = BoundOperation<type>;
    if constexpr (std::is_same_v<typename Slot::type, NotYetBound>) {
        std::string text = fmt::format("{} is not available yet", find_binding(type)->command);
        // The refusal travels as a job's result, so a caller handles it like a failed run.
        return shared_contracts::concurrency::spawn_job(
            [text = std::move(text), setup = std::move(setup)]() mutable -> Result<RunOutcome> {
                return std::unexpected(shared_contracts::BackendError::generic(std::move(text)));
            });
    } else {
        return spawn_runner_task(std::move(setup), Slot::make(std::move(command)));
    }
}

template <class Command>
constexpr bool slot_filled() {
    return !std::is_same_v<typename BoundOperation<CommandOperationType<Command>::value>::type, NotYetBound>;
}

template <class Variant>
struct BoundTypes;
template <class... Commands>
struct BoundTypes<std::variant<Commands...>> {
    static bool contains(OperationType type) {
        // True only when one alternative both has this type and fills its slot.
        return ((CommandOperationType<Commands>::value == type && slot_filled<Commands>()) || ...);
    }
};

}  // namespace

RunnerTask spawn_operation(shared_contracts::RepositoryCommand command, RunnerSetup setup) {
    return std::visit(
        [&](auto&& alternative) -> RunnerTask { return spawn_bound(std::move(alternative), std::move(setup)); },
        std::move(command));
}

bool is_bound(OperationType type) {
    return BoundTypes<shared_contracts::RepositoryCommand>::contains(type);
}

}  // namespace git_logic::operations
