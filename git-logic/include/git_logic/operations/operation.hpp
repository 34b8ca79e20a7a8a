#pragma once
// The contract between the operation runner and the repository operations.
//
// An operation type declares
//   using Plan = ...;   // what prepare resolved; immutable once built
//   using State = ...;  // the execution state: copyable, movable to another thread
//   Result<Plan> prepare(const ExecutionContext&) &&;                 // consumes the value
//   static State initial_state(Plan);                                 // no Git or file work
//   static Result<ExecutionOutcome<State>> execute(const ExecutionContext&, State);
// prepare runs once in the prepare job; execute once per pass, each in a job of its own
// with a repository handle opened for that job alone. execute never sees the operation
// value: what it needs travels in the plan, which the state shares read-only.
//
// State takes one of two forms. Most operations start it with
//   std::optional<UserAction> pending_action;
// where the runner stores the user's decision on a paused operation; the others keep the
// shared plan alone and the runner drops a decision for them (see runner.hpp).
#include <git2.h>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/cancellation_flag.hpp"
#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/concurrency/bounded_queue.hpp"
#include "shared_contracts/concurrency/one_shot.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace git_logic::operations {

using shared_contracts::Result;
using history::CommitCacheHandle;

// The per-operation channels (capacities chosen by the command processor: statuses 100,
// user actions 10).
using StatusSender = shared_contracts::concurrency::QueueSender<shared_contracts::ProcessorStatus>;
using StatusReceiver = shared_contracts::concurrency::QueueReceiver<shared_contracts::ProcessorStatus>;
using UserActionSender = shared_contracts::concurrency::QueueSender<shared_contracts::UserAction>;
using UserActionReceiver = shared_contracts::concurrency::QueueReceiver<shared_contracts::UserAction>;
using CancelSender = shared_contracts::concurrency::OneShotSender<>;
using CancelReceiver = shared_contracts::concurrency::OneShotReceiver<>;

inline constexpr std::size_t kStatusChannelCapacity = 100;
inline constexpr std::size_t kUserActionChannelCapacity = 10;

// What a job lends to one call of prepare or execute; every reference is valid for that
// call only.
struct ExecutionContext {
    git_repository& repo;
    const CommitCacheHandle& commit_cache;
    const StatusSender& status_sender;
    const shared_contracts::OperationMetadata& metadata;
    const std::vector<shared_contracts::AuthenticatedAccount>& accounts;
    const CancellationFlag& cancel_flag;
};

namespace execution_outcome {
struct Completed {};
struct Cancelled {};
template <class State>
struct Paused {
    State state;
    shared_contracts::PauseReason reason;
    bool filesystem_changed = false;
};
template <class State>
struct PausedWithConflictData {
    State state;
    std::vector<sequencer::ConflictFileRecord> conflict_files;
    shared_contracts::PauseReason reason;
    bool filesystem_changed = false;
};
}  // namespace execution_outcome

// The success value of one execute pass.
template <class State>
using ExecutionOutcome = std::variant<execution_outcome::Completed, execution_outcome::Cancelled,
                                      execution_outcome::Paused<State>,
                                      execution_outcome::PausedWithConflictData<State>>;

// The success value of a run.
enum class RunOutcome { Completed, Cancelled };

// A state with room for the user's decision on a paused operation.
template <class State>
concept HasPendingAction = requires(State& s) {
    { s.pending_action } -> std::same_as<std::optional<shared_contracts::UserAction>&>;
};

// An operation whose execute watches the cancellation flag while it runs (a network
// transfer that checks it in its library callbacks) declares
//   static constexpr bool kWatchesCancellationWhileRunning = true;
// The runner then sets the flag as soon as a cancellation arrives, also during a pass.
template <class Op>
concept WatchesCancellationWhileRunning = requires {
    requires Op::kWatchesCancellationWhileRunning;
};

template <class Op>
concept Operation =
    std::move_constructible<Op> && std::copy_constructible<typename Op::State> &&
    std::is_move_constructible_v<typename Op::Plan> &&
    requires(Op op, const ExecutionContext& ctx, typename Op::Plan plan, typename Op::State state) {
        { std::move(op).prepare(ctx) } -> std::same_as<Result<typename Op::Plan>>;
        { Op::initial_state(std::move(plan)) } -> std::same_as<typename Op::State>;
        { Op::execute(ctx, std::move(state)) } -> std::same_as<Result<ExecutionOutcome<typename Op::State>>>;
    };

}  // namespace git_logic::operations
