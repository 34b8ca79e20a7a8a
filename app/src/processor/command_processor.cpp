/*
 * Runs one repository's operations one at a time. A single loop waits on control signals, commands
 * and the end of the running operation, and handles one event per turn. An accepted command gets
 * new queues for user actions, cancellation and status, then a runner job that holds the opposite
 * ends. A second job copies the runner's reports into the shared status slot and on to the state
 * channel. When the runner ends, that second job is joined first, and then the result leads either
 * to a completion report and Idle or to Locked, which refuses later commands.
 */
#include "app/processor/command_processor.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <variant>

#include "git_logic/operations/bindings.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "shared_contracts/concurrency/mailbox.hpp"
#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/random_id.hpp"
#include "shared_contracts/timestamp.hpp"

namespace app::processor {

namespace sc = shared_contracts;
namespace cc = shared_contracts::concurrency;
namespace ops = git_logic::operations;
namespace sig = app::state_management::state_signal;
using app::state_management::StateSignal;

spdlog::logger& processor_logger() { return ops::operation_logger(kProcessorLogTarget); }

namespace {

// Sends one state signal, waiting for room; a closed channel costs only the signal.
void send_state_signal(const state_management::StateSender& tx, StateSignal s, const char* failure_line) {
    if (auto sent = tx.send(std::move(s)); !sent) {
        // The format string arrives as a runtime value, so it must be wrapped for fmt. Callers
        // pass a line with one placeholder, which takes the send error.
        processor_logger().error(fmt::runtime(failure_line), cc::to_string(sent.error()));
    }
}

// Handles one report in a fixed order: unmute on a pause, store in the slot, ask for a repository
// refresh, publish. A Busy report is just stored and published. A pause with changed files sends
// RepoState first and ProcessorStatus after it.
void forward_one_status(sc::ProcessorStatus status, ProcessorStatusSlot& slot, WatcherMute& watcher,
                        const state_management::StateSender& state_tx) {
    auto& log = processor_logger();
    const auto* paused = std::get_if<sc::processor_status::Paused>(&status);
    // A paused operation changes no file until the user decides. The watcher is unmuted before
    // the pause becomes visible in the slot: the processor forwards a continue (and mutes the
    // watcher again) only once it sees the pause there, so that mute is never undone here.
    if (paused) watcher.apply(WatcherControl::Unmute);
    // The slot may refuse the report, which is taken to mean that the processor is locked. The
    // result is kept for later because the refresh below depends on the files and not on the lock.
    const bool stored = slot.store_reported(status);
    if (paused) {
        if (paused->filesystem_changed) {
            log.info("Operation paused with filesystem changes, triggering repo state update");
            send_state_signal(state_tx, sig::RepoState{},
                              "Failed to send RepoState signal after pause with filesystem changes: {}");
        }
    }
    if (!stored) {
        if (log.should_log(spdlog::level::debug))
            log.debug("Processor is locked; status not published: {}", sc::debug_string(status));
        return;
    }
    // Reached only for a stored status, so a late Busy or Paused is not announced after Locked.
    // This is the last use of the status, which is why it can be moved.
    send_state_signal(state_tx, sig::ProcessorStatus{std::move(status)}, "Failed to send ProcessorStatus signal: {}");
}

}  // namespace

// The job owns the receiver and shares the slot and the watcher, so it needs no reference to the
// CommandProcessor. It ends when the status queue is closed or when it is asked to stop, and in
// the second case it first empties the queue.
ForwarderTask spawn_status_forwarder(ops::StatusReceiver statuses, ProcessorStatusHandle slot,
                                     WatcherMuteHandle watcher, state_management::StateSender state_tx) {
    return cc::spawn_job([statuses = std::move(statuses), slot = std::move(slot), watcher = std::move(watcher),
                          state_tx = std::move(state_tx)](std::stop_token stop) mutable {
        for (;;) {
            auto status = statuses.recv(stop);
            if (status) {
                forward_one_status(std::move(*status), *slot, *watcher, state_tx);
                continue;
            }
            if (status.error() == cc::RecvError::Closed) break;
            // Asked to stop: what is already queued was reported before the operation's end.
            while (auto queued = statuses.try_recv()) forward_one_status(std::move(*queued), *slot, *watcher, state_tx);
            break;
        }
        return cc::Unit{};
    });
}

// Fills in the shared objects the caller left out, so that the other methods can use them without
// a null check. The accounts and start_runner callbacks stay optional and are tested where they
// are used.
CommandProcessor::CommandProcessor(ProcessorContext context) : context_(std::move(context)) {
    if (!context_.watcher_mute) context_.watcher_mute = std::make_shared<WatcherMute>();
    if (!context_.processor_status) context_.processor_status = std::make_shared<ProcessorStatusSlot>();
    if (!context_.last_completion_report) context_.last_completion_report = std::make_shared<CompletionReportSlot>();
    if (!context_.volatile_conflict_cache)
        context_.volatile_conflict_cache = std::make_shared<ops::VolatileConflictCache>();
}

// The senders go first: a paused run can then no longer be answered and ends. The job handle
// follows, and the forwarder is joined last, so that it still drains what was reported before the
// join.
CommandProcessor::~CommandProcessor() {
    release_operation_senders();
    active_operation_handle_.reset();
    join_status_forwarder();
}

// Both tests are needed. The handle covers a run whose end has not been handled yet, and the slot
// covers a locked processor, which may have no run at all. After a failed operation has locked it,
// the handle is empty but the slot is not idle, so this still returns true.
bool CommandProcessor::busy() const {
    return active_operation_handle_.has_value() || !context_.processor_status->is_idle();
}

// Leaves the loop on a stop request, on a handler that returns Turn::End, or once both channels
// are closed and no operation is active. A stop can leave an operation behind, which the
// destructor then releases.
void CommandProcessor::run(std::stop_token stop) {
    auto& log = processor_logger();
    const std::string repo = sc::quote_debug(context_.repo_path);
    log.info("CommandProcessor task started for repo: {}", repo);

    for (;;) {
        // Stays monostate when the wait was woken by a closing channel, since those callbacks only
        // set a flag.
        std::variant<std::monostate, sc::ProcessorControlSignal, sc::RepositoryCommand, RunnerResult> event;
        {
            // The mailbox is rebuilt on each turn from the sources that are still open, so a
            // closed queue is not waited on again. Its scope ends before the event is handled,
            // because handle_runner_end resets the very job handle it was watching.
            cc::Mailbox box;
            if (!control_closed_)
                box.on_queue(context_.control_rx, [&](sc::ProcessorControlSignal s) { event = std::move(s); },
                             [&] { control_closed_ = true; });
            if (!commands_closed_)
                box.on_queue(context_.command_rx, [&](sc::RepositoryCommand c) { event = std::move(c); },
                             [&] { commands_closed_ = true; });
            if (active_operation_handle_)
                box.on_join(*active_operation_handle_, [&](RunnerResult r) { event = std::move(r); });
            if (!box.wait(stop)) break;
        }

        // With one channel closed and the other open, no branch below applies and the loop simply
        // waits again. For example, after the command channel closes, control signals and the
        // runner's end are still served.
        Turn turn = Turn::Continue;
        if (auto* s = std::get_if<sc::ProcessorControlSignal>(&event)) {
            turn = handle_control(std::move(*s));
        } else if (auto* c = std::get_if<sc::RepositoryCommand>(&event)) {
            turn = handle_command(std::move(*c));
        } else if (auto* r = std::get_if<RunnerResult>(&event)) {
            turn = handle_runner_end(std::move(*r));
        } else if (commands_closed_ && control_closed_) {
            // Nobody can steer the operation any more; it ends by itself (or at its next pause).
            if (!active_operation_handle_) break;
            // Later turns may come here again, which is harmless because resetting an empty sender
            // does nothing.
            release_operation_senders();
        }
        if (turn == Turn::End) break;
    }
    log.info("Command channel closed. CommandProcessor task shutting down for repo: {}", repo);
}

// ---- commands -------------------------------------------------------------------------------

CommandProcessor::Turn CommandProcessor::handle_command(sc::RepositoryCommand command) {
    auto& log = processor_logger();
    if (busy()) {
        log.warn("Command rejected: An operation is already in progress ({})", sc::debug_string(command));
        // A refused command is not kept for later; its sender has to issue it again. The event
        // names the refused operation's type, and the reason text is the same whether an operation
        // runs or the processor is locked.
        send_state(sig::BackendEvent{sc::backend_event::CommandRejected{sc::operation_type_of(command),
                                                                            kOperationInProgress}},
                   "Failed to send BackendEvent signal: {}");
        return Turn::Continue;
    }
    // The level is checked first so that the debug text is not built when it would be thrown away.
    if (log.should_log(spdlog::level::debug))
        log.debug("Processor is Idle. Received new command: {}.", sc::debug_string(command));
    start_operation(std::move(command));
    return Turn::Continue;
}

// Expects an idle processor, which handle_command has checked through busy(). The order matters:
// mute the watcher, queue and store the first status, start the forwarder, start the runner, and
// then fill the members that describe the active operation.
void CommandProcessor::start_operation(sc::RepositoryCommand command) {
    auto& log = processor_logger();
    if (log.should_log(spdlog::level::debug))
        log.debug("Starting new operation for command: {}", sc::debug_string(command));
    // Muted before the runner exists, so that its own file changes are not taken for outside
    // edits.
    set_watcher_muted(true);

    // This object keeps the sending ends for actions and cancellation, and the runner gets the
    // receiving ends. Status flows the other way, from the runner to the forwarder.
    auto [action_tx, action_rx] = cc::bounded_queue<sc::UserAction>(ops::kUserActionChannelCapacity);
    auto [cancel_tx, cancel_rx] = cc::one_shot();
    auto [status_tx, status_rx] = cc::bounded_queue<sc::ProcessorStatus>(ops::kStatusChannelCapacity);

    std::vector<sc::AuthenticatedAccount> accounts;
    if (context_.accounts) {
        try {
            // If the callback throws a standard exception, the operation still starts, with an
            // empty account list.
            accounts = context_.accounts();
        } catch (const std::exception& e) {
            log.error("Failed to read the signed-in accounts: {}", e.what());
        }
    }

    const sc::OperationType type = sc::operation_type_of(command);
    sc::OperationMetadata metadata = ops::make_operation_metadata(type);
    sc::ProcessorStatus initial = sc::processor_status::Busy{
        metadata, sc::OperationProgress{sc::progress_step::Message{kStartingOperation}, 0, 1}};

    // Queued while this method still holds the sender, so it comes before whatever the runner
    // reports. The forwarder later publishes it, which is how the start reaches the state channel.
    if (auto sent = status_tx.try_send(initial); !sent) {
        log.error("[{}] Failed to send initial status: {}", metadata.op_key, cc::to_string(sent.error()));
    }
    // Also written directly, so that the slot shows Busy at once and does not depend on when the
    // forwarder gets its turn.
    context_.processor_status->store(std::move(initial));

    // Started before the runner so that the bounded status queue has a reader from the runner's
    // first report on.
    status_forwarder_.emplace(
        spawn_status_forwarder(std::move(status_rx), context_.processor_status, context_.watcher_mute, context_.state_tx));

    // The metadata is copied because it is needed again below as the active operation's identity.
    // The status sender is moved, so the runner's side decides when the queue closes.
    ops::RunnerSetup setup{metadata,
                           context_.repo_path,
                           std::move(accounts),
                           std::move(action_rx),
                           std::move(status_tx),
                           context_.commit_cache,
                           context_.volatile_conflict_cache,
                           std::move(cancel_rx),
                           std::nullopt,
                           {}};
    ops::RunnerTask task;
    try {
        task = context_.start_runner ? context_.start_runner(std::move(command), std::move(setup))
                                     : ops::spawn_operation(std::move(command), std::move(setup));
    } catch (...) {
        // The operation never started; its end locks the processor like a runner that panicked.
        std::string text = "Failed to start operation " + metadata.op_key;
        if (auto message = cc::exception_message(std::current_exception())) text += ": " + *message;
        // A failed start becomes a job that returns a panic error at once. The loop then joins it
        // like a real runner, and the forwarder, the senders and the lock are handled in
        // handle_runner_end without a second clean-up path.
        task = cc::spawn_job([text]() -> sc::Result<ops::RunOutcome> {
            return std::unexpected(sc::BackendError::panic(text));
        });
    }

    active_operation_handle_.emplace(std::move(task));
    user_action_tx_ = std::move(action_tx);
    cancel_tx_ = std::move(cancel_tx);
    active_operation_metadata_ = std::move(metadata);
    // A pause answered in the previous operation must not count as an answer in this one.
    answered_pause_.reset();
}

// ---- control signals ------------------------------------------------------------------------

CommandProcessor::Turn CommandProcessor::handle_control(sc::ProcessorControlSignal signal_in) {
    auto& log = processor_logger();
    if (log.should_log(spdlog::level::debug)) log.debug("Handling control signal: {}", sc::debug_string(signal_in));
    namespace pcs = sc::processor_control_signal;
    // Only a shutdown request can end the loop here; the other signals return Continue. The last
    // branch takes the one remaining kind, the broadcast, so a new signal type needs its own
    // branch above it.
    return std::visit(
        [&](auto&& s) -> Turn {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, pcs::ContinuePausedOperation>) {
                forward_continue(std::move(s.op_key), std::move(s.action));
                return Turn::Continue;
            } else if constexpr (std::is_same_v<S, pcs::CancelActiveOperation>) {
                forward_cancel(s.op_key);
                return Turn::Continue;
            } else if constexpr (std::is_same_v<S, pcs::ShutdownRequest>) {
                return handle_shutdown_request();
            } else if constexpr (std::is_same_v<S, pcs::EnterPanicState>) {
                // This can lock the processor while an operation still runs. The handle is kept,
                // so that run's end is still processed later: a success then stores its report,
                // but store_idle_unless_locked leaves the status at Locked.
                enter_lockdown(sc::BackendError::panic(std::move(s.message)));
                return Turn::Continue;
            } else {
                log.debug("Forwarding BroadcastAppRepoStatus signal: {}", sc::debug_string(s.status));
                send_state(sig::BroadcastAppRepoStatus{std::move(s.status)},
                           "Failed to send BroadcastAppRepoStatus signal: {}");
                return Turn::Continue;
            }
        },
        std::move(signal_in));
}

// An answer is passed on only if an operation is active, the key matches, the slot shows it paused
// and this pause has no answer yet. Anything else is logged and dropped, so that a stale answer
// does not wait in the queue for the next pause.
void CommandProcessor::forward_continue(std::string op_key, sc::UserAction action) {
    auto& log = processor_logger();
    if (!user_action_tx_ || !active_operation_metadata_) {
        log.warn("Received ContinuePausedOperation but no active operation. op_key: {}", op_key);
        return;
    }
    const std::string& active_key = active_operation_metadata_->op_key;
    if (op_key != active_key) {
        log.warn("Dropped ContinuePausedOperation for op {}: the active operation is {}", op_key, active_key);
        return;
    }
    // The pause is read from the slot because the forwarder stores it there from its own job,
    // after it has unmuted the watcher.
    const auto pause = context_.processor_status->pause_of(op_key);
    if (!pause) {
        log.warn("Dropped ContinuePausedOperation for op {}: the operation is not paused", op_key);
        return;
    }
    // Two quick answers to one pause show the effect: the first is recorded and sent, the second
    // finds the same pause recorded and is dropped.
    if (answered_pause_ == pause) {
        log.warn("Dropped ContinuePausedOperation for op {}: this pause was already answered", op_key);
        return;
    }
    log.info("Forwarding Continue signal to active operation for op: {}", op_key);
    answered_pause_ = pause;
    // Muted before the action is sent, since the runner may change files as soon as it receives
    // it.
    set_watcher_muted(true);
    if (auto sent = user_action_tx_.send(std::move(action)); !sent) {
        log.error("Failed to send Continue signal to operation. Channel closed.");
    }
}

void CommandProcessor::forward_cancel(const std::string& op_key) {
    auto& log = processor_logger();
    if (!cancel_tx_ || !active_operation_metadata_) {
        log.warn("Received CancelActiveOperation but no active operation. op_key: {}", op_key);
        return;
    }
    // An empty key is the repository context's shut-down: it cancels whatever runs.
    const std::string& active_key = active_operation_metadata_->op_key;
    if (!op_key.empty() && op_key != active_key) {
        log.warn("Dropped CancelActiveOperation for op {}: the active operation is {}", op_key, active_key);
        return;
    }
    log.info("Sending cancellation signal to active operation for op: {}", op_key);
    // The one-shot sender is used up by sending, hence the move. A failure means the runner no
    // longer listens, and its end will arrive through the job handle.
    if (auto fired = std::move(cancel_tx_).send(); !fired) {
        log.error("Failed to send Cancel signal to operation. Channel already closed.");
    }
    // From here a second cancel or a continue is dropped as having no active operation, although
    // the handle stays set and busy() stays true until the runner's end is handled.
    cancel_tx_.reset();
    user_action_tx_.reset();
}

CommandProcessor::Turn CommandProcessor::handle_shutdown_request() {
    auto& log = processor_logger();
    // Remembered for a later turn: handle_runner_end reads it and ends the loop once the active
    // operation's outcome has been recorded.
    shutdown_requested_ = true;
    log.info("Received ShutdownRequest - initiating graceful shutdown");
    // A locked processor without an operation also ends here at once.
    if (!active_operation_metadata_) {
        log.info("No active operation - shutting down processor immediately");
        return Turn::End;
    }
    log.info("Active operation detected - waiting for completion before shutdown");
    // A running pass still finishes; a pause can no longer be answered, so it ends the run.
    release_operation_senders();
    return Turn::Continue;
}

// ---- the runner's end -----------------------------------------------------------------------

CommandProcessor::Turn CommandProcessor::handle_runner_end(RunnerResult result) {
    auto& log = processor_logger();
    // Every status the operation reported is stored before Idle or Locked is written.
    join_status_forwarder();
    // Taken out of the member so that the processor no longer has an active operation, while the
    // outcome below can still name it.
    std::optional<sc::OperationMetadata> metadata = std::exchange(active_operation_metadata_, std::nullopt);
    active_operation_handle_.reset();
    release_operation_senders();
    answered_pause_.reset();

    // The result has two layers. An outer error means the job itself failed and locks the
    // processor. An inner error was returned by the operation, and its kind decides.
    if (!metadata) {
        log.error("Critical State Error: Active operation completed but metadata was missing!");
        enter_lockdown(sc::BackendError::panic("State corruption: missing metadata for active operation"));
    } else if (!result) {
        enter_lockdown(sc::BackendError::panic(result.error().to_string()));
    } else if (!*result) {
        sc::BackendError error = std::move(result->error());
        // Panic and Terminal lock the processor. Another error becomes a Failure report, after
        // which the next command can be accepted.
        if (error.is<sc::BackendError::Panic>() || error.is<sc::BackendError::Terminal>()) {
            enter_lockdown(std::move(error));
        } else {
            finish_operation(std::move(*metadata), sc::completion_report::Failure{std::move(error)});
        }
    } else if (**result == ops::RunOutcome::Completed) {
        finish_operation(std::move(*metadata), sc::completion_report::Success{});
    } else {
        finish_operation(std::move(*metadata), sc::completion_report::Cancelled{});
    }

    if (shutdown_requested_) {
        log.info("Operation completed and shutdown was requested - terminating processor");
        return Turn::End;
    }
    return Turn::Continue;
}

// Records an outcome that does not lock. The report is stored before Idle, so a reader that sees
// Idle finds this operation's report. Idle is not sent as a ProcessorStatus signal; RepoState is
// the one signal sent here, after both writes.
void CommandProcessor::finish_operation(sc::OperationMetadata metadata, sc::CompletionReport report) {
    auto& log = processor_logger();
    if (std::holds_alternative<sc::completion_report::Success>(report)) {
        log.info("Operation completed successfully: {}", sc::operation_type_name(metadata.context));
    } else if (std::holds_alternative<sc::completion_report::Cancelled>(report)) {
        log.info("Operation was cancelled: {}", sc::operation_type_name(metadata.context));
    } else {
        log.warn("Operation failed with recoverable error: {}",
                 std::get<sc::completion_report::Failure>(report).failure.display());
    }
    set_watcher_muted(false);
    context_.volatile_conflict_cache->clear();
    log.debug("Cleared volatile conflict cache on operation finish");

    // The fresh id makes two reports distinct even when the same operation ends the same way
    // twice.
    context_.last_completion_report->store(
        sc::LastCompletionReport{sc::generate_random_id(), sc::utc_now(), std::move(metadata), std::move(report)});
    // Refused if a panic signal locked the processor while the operation was still running.
    if (!context_.processor_status->store_idle_unless_locked()) {
        log.warn("Processor stays locked after the operation's end");
    }
    send_state(sig::RepoState{}, "Failed to send RepoState signal: {}");
}

void CommandProcessor::enter_lockdown(sc::BackendError error) {
    auto& log = processor_logger();
    // The first failure is the one kept: a later call changes neither the stored error nor the
    // queue.
    if (context_.processor_status->is_locked()) {
        log.warn("Received a call to enter lockdown, but processor is already locked.");
        return;
    }
    log.error("--- PROCESSOR ENTERING LOCKDOWN STATE ---");
    log.error("--- Failure: {} ---", error.display());

    // Commands already queued are dropped without a rejection.
    while (context_.command_rx.try_recv()) {
    }
    // The operation that was changing files is over (or stays paused): outside edits count again.
    set_watcher_muted(false);
    context_.volatile_conflict_cache->clear();
    log.debug("Cleared volatile conflict cache on lockdown");

    sc::ProcessorStatus locked = sc::processor_status::Locked{std::move(error)};
    // Stored before it is announced, so a receiver that looks at the slot finds Locked there.
    // Within this class the lock is not lifted again: start_operation writes the slot directly,
    // but busy() keeps it from being reached.
    context_.processor_status->store(locked);
    send_state(sig::ProcessorStatus{std::move(locked)}, "Failed to send ProcessorStatus signal for lockdown: {}");
    log.error("--- LOCKDOWN COMPLETE. Processor will ignore new commands. ---");
}

// ---- helpers --------------------------------------------------------------------------------

void CommandProcessor::set_watcher_muted(bool muted) {
    // The mute is shared with the forwarder, which lifts it at a pause. Here it is set at a start
    // and a continue, and lifted at a finish or a lockdown.
    const WatcherControl control = muted ? WatcherControl::Mute : WatcherControl::Unmute;
    context_.watcher_mute->apply(control);
    processor_logger().debug("File watcher set to {}", to_string(control));
}

void CommandProcessor::send_state(StateSignal s, const char* failure_line) {
    send_state_signal(context_.state_tx, std::move(s), failure_line);
}

void CommandProcessor::release_operation_senders() {
    // Dropping this sender unfired is not a cancel: a running pass goes on to its end.
    cancel_tx_.reset();
    user_action_tx_.reset();
}

void CommandProcessor::join_status_forwarder() {
    if (!status_forwarder_) return;
    // The stop request makes the forwarder drain the queue and leave even if a status sender is
    // still held somewhere. The join then guarantees that it writes nothing to the slot
    // afterwards.
    status_forwarder_->request_stop();
    (void)status_forwarder_->join();
    status_forwarder_.reset();
}

ProcessorTask spawn_command_processor(ProcessorContext context) {
    // The job's closure owns the processor, so it lives as long as the job needs it and the caller
    // keeps nothing but the task.
    return cc::spawn_job([processor = std::make_shared<CommandProcessor>(std::move(context))](std::stop_token stop) {
        processor->run(stop);
        return cc::Unit{};
    });
}

}  // namespace app::processor
