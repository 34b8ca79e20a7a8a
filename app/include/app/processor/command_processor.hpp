#pragma once
// CommandProcessor: the one actor that changes an open repository. It runs at most one
// repository operation at a time, takes repository commands and control signals from its two
// channels, rejects commands while it is not idle, passes continue and cancel requests to the
// running operation, and records each operation's end (a completion report and Idle, or a
// lockdown after a panic or a terminal failure).
//
// One loop on one thread. Each turn handles exactly one event, in a fixed priority: a control
// signal, then a queued command, then the end of the running operation. Everything a turn
// starts (sends, slot writes, the start of an operation) is finished before the next event
// is taken, so the processor's own fields need no lock.
//
// Per operation the processor starts a runner task (OperationRunner) and a status forwarder
// that stores each status the operation reports in the status slot and broadcasts it. At the
// operation's end the forwarder is joined before Idle or Locked is written, so no status of
// the operation can land after them.
//
// Continue and cancel requests carry the operation key. A continue reaches the operation only
// while that operation is paused, and once per pause; a cancel only with the operation's key
// (an empty key is the repository context's shut-down, which cancels whatever runs) and once.
// A request that does not fit is logged and dropped.
//
// Log target "git_stravel::processor".
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "app/processor/processor_context.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/runner.hpp"
#include "shared_contracts/concurrency/join_handle.hpp"
#include "shared_contracts/concurrency/one_shot.hpp"
#include "shared_contracts/operation_records.hpp"

namespace spdlog {
class logger;
}

namespace app::processor {

inline constexpr const char* kProcessorLogTarget = "git_stravel::processor";
inline constexpr const char* kOperationInProgress = "An operation is already in progress.";
inline constexpr const char* kStartingOperation = "Starting operation...";

spdlog::logger& processor_logger();

using ProcessorTask = shared_contracts::concurrency::JoinHandle<shared_contracts::concurrency::Unit>;
using ForwarderTask = shared_contracts::concurrency::JoinHandle<shared_contracts::concurrency::Unit>;

// The status forwarder of one operation: stores and broadcasts every status the operation
// reports until every sender of its status channel is gone, or until asked to stop, when it
// still handles what is already queued.
ForwarderTask spawn_status_forwarder(git_logic::operations::StatusReceiver statuses, ProcessorStatusHandle slot,
                                     WatcherMuteHandle watcher, state_management::StateSender state_tx);

class CommandProcessor {
public:
    explicit CommandProcessor(ProcessorContext context);
    ~CommandProcessor();
    CommandProcessor(const CommandProcessor&) = delete;
    CommandProcessor& operator=(const CommandProcessor&) = delete;

    // The loop; returns when it ends: a shut-down request, both channels closed with no
    // operation held, or `stop` (the task handle going away).
    void run(std::stop_token stop = {});

private:
    using RunnerResult =
        std::expected<shared_contracts::Result<git_logic::operations::RunOutcome>, shared_contracts::concurrency::JoinError>;

    enum class Turn { Continue, End };

    Turn handle_command(shared_contracts::RepositoryCommand command);
    Turn handle_control(shared_contracts::ProcessorControlSignal signal);
    Turn handle_runner_end(RunnerResult result);
    void forward_continue(std::string op_key, shared_contracts::UserAction action);
    void forward_cancel(const std::string& op_key);
    Turn handle_shutdown_request();

    void start_operation(shared_contracts::RepositoryCommand command);
    void finish_operation(shared_contracts::OperationMetadata metadata, shared_contracts::CompletionReport report);
    void enter_lockdown(shared_contracts::BackendError error);
    void set_watcher_muted(bool muted);
    void send_state(state_management::StateSignal signal, const char* failure_line);

    // Nobody can steer the operation any more: dropping both senders lets a paused run end
    // as cancelled (a running pass still finishes).
    void release_operation_senders();
    void join_status_forwarder();

    bool busy() const;

    ProcessorContext context_;
    bool shutdown_requested_ = false;
    bool commands_closed_ = false;
    bool control_closed_ = false;

    // The running operation. The join handles come first so that the senders below are
    // dropped before them when the processor is released: a paused run is cancelled by its
    // cancel sender going away, so joining its handle never waits for a user action.
    std::optional<git_logic::operations::RunnerTask> active_operation_handle_;
    std::optional<ForwarderTask> status_forwarder_;
    std::optional<shared_contracts::OperationMetadata> active_operation_metadata_;
    git_logic::operations::UserActionSender user_action_tx_;
    git_logic::operations::CancelSender cancel_tx_;
    // The pause number of the slot's Paused that a continue was last forwarded to.
    std::optional<std::uint64_t> answered_pause_;
};

// Starts `CommandProcessor::run` on a thread of its own. The task ends when the loop ends;
// an exception inside the loop ends it with a JoinError.
ProcessorTask spawn_command_processor(ProcessorContext context);

}  // namespace app::processor
