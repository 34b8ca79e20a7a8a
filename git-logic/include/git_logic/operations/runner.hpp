#pragma once
// OperationRunner: drives one repository-changing operation from its start to its end.
//
// prepare runs once, then execute in passes, each in a blocking job of its own (one job at a
// time; the runner only starts jobs, waits for them, checks for cancellation, publishes
// conflicts, waits for the user and logs). Before every pass the cancellation one-shot is
// looked at without waiting; a signal sets the run's CancellationFlag and ends the run.
// A pass that pauses publishes an in-memory conflict, reports the operation as Paused and
// waits for the user's UserAction or a cancellation; the action becomes the next pass's
// pending action (or is dropped for states without one).
//
// Ends with RunOutcome::Completed / Cancelled, or the BackendError of the operation (passed
// on unchanged), Git when a job cannot open the repository, or Terminal when a job threw.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/operation_frame.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/operations/volatile_conflict.hpp"
#include "shared_contracts/concurrency/job_frame.hpp"
#include "shared_contracts/concurrency/join_handle.hpp"
#include "shared_contracts/concurrency/mailbox.hpp"
#include "shared_contracts/debug_format.hpp"

namespace git_logic::operations {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What the command processor hands a new runner; the runner owns all of it for its life.
struct RunnerSetup {
    shared_contracts::OperationMetadata metadata;
    std::string repo_path;
    std::vector<shared_contracts::AuthenticatedAccount> accounts;
    UserActionReceiver user_action_receiver;
    StatusSender status_sender;
    CommitCacheHandle commit_cache;
    VolatileConflictCacheHandle conflict_cache;
    CancelReceiver cancel_receiver;
    // Seed of the random start of the wait while paused; drawn from the system when absent.
    std::optional<std::uint64_t> select_seed;
    // The monotonic clock of the elapsed-time lines; steady_clock when empty.
    MonotonicClock clock;
};

// "Prepare task panicked" / "Execute task panicked", then ": " and the job's failure.
inline constexpr const char* kPrepareTaskPanicked = "Prepare task panicked";
inline constexpr const char* kExecuteTaskPanicked = "Execute task panicked";

template <Operation Op>
class OperationRunner {
public:
    using Plan = typename Op::Plan;
    using State = typename Op::State;

    explicit OperationRunner(RunnerSetup setup)
        : setup_(std::move(setup)),
          random_(setup_.select_seed ? *setup_.select_seed : std::random_device{}()) {
        if (!setup_.clock) setup_.clock = [] { return std::chrono::steady_clock::now(); };
    }

    const shared_contracts::OperationMetadata& metadata() const { return setup_.metadata; }

    Result<RunOutcome> run(Op operation) {
        const auto start = setup_.clock();
        const std::string& key = setup_.metadata.op_key;
        auto& log = runner_logger();
        log.info("[{}] OperationRunner starting", key);
        CancellationFlag flag;

        std::optional<State> state;
        {
            auto prepared = shared_contracts::concurrency::JobFrame(kPrepareTaskPanicked)
                                .run([copies = job_copies(flag), op = std::move(operation)]() mutable {
                                    return run_in_operation_frame<Plan>(copies, [&](const ExecutionContext& ctx) {
                                        return std::move(op).prepare(ctx);
                                    });
                                });
            if (!prepared) return std::unexpected(shared_contracts::BackendError::terminal(prepared.error()));
            if (!*prepared) return std::unexpected(std::move(prepared->error()));
            state.emplace(Op::initial_state(std::move(**prepared)));
        }
        log.info("[{}] Preparation successful, starting execute loop", key);

        for (;;) {
            if (auto signal = setup_.cancel_receiver.try_recv(); signal) {
                log.info("[{}] Cancellation requested", key);
                flag.set();
            }
            if (flag.is_set()) {
                log.info("[{}] Operation was cancelled before execution after {:.2f}ms", key, elapsed_ms(start));
                return RunOutcome::Cancelled;
            }

            auto executed = run_execute_job(flag, State(*state));
            if (!executed) return std::unexpected(shared_contracts::BackendError::terminal(executed.error()));
            if (!*executed) return std::unexpected(std::move(executed->error()));
            ExecutionOutcome<State> outcome = std::move(**executed);

            std::optional<State> next;
            if (std::holds_alternative<execution_outcome::Completed>(outcome)) {
                log.info("[{}] Operation completed successfully in {:.2f}ms", key, elapsed_ms(start));
                return RunOutcome::Completed;
            } else if (std::holds_alternative<execution_outcome::Cancelled>(outcome)) {
                log.info("[{}] Operation was cancelled after {:.2f}ms", key, elapsed_ms(start));
                return RunOutcome::Cancelled;
            } else if (auto* paused = std::get_if<execution_outcome::Paused<State>>(&outcome)) {
                next = wait_for_user_action(std::move(paused->state), std::move(paused->reason),
                                            paused->filesystem_changed);
            } else {
                auto& with_data = std::get<execution_outcome::PausedWithConflictData<State>>(outcome);
                std::vector<sequencer::ConflictFileRecord> unpublished;
                if (auto* in_mem = std::get_if<shared_contracts::pause_reason::InMemConflict>(&with_data.reason)) {
                    publish_conflict(std::move(with_data.conflict_files), *in_mem);
                } else {
                    log.warn("[{}] Operation paused with unknown reason", key);
                    unpublished = std::move(with_data.conflict_files);
                }
                next = wait_for_user_action(std::move(with_data.state), std::move(with_data.reason),
                                            with_data.filesystem_changed);
            }
            if (!next) return RunOutcome::Cancelled;
            state = std::move(next);
        }
    }

    // Replaces the repository's published conflict with this pause's records.
    void publish_conflict(std::vector<sequencer::ConflictFileRecord> conflict_files,
                          const shared_contracts::pause_reason::InMemConflict& reason) {
        VolatileConflict entry{setup_.metadata.op_key, std::move(conflict_files), reason.commit_being_applied_oid,
                               reason.original_parent_oid};
        if (!setup_.conflict_cache) return;
        setup_.conflict_cache->replace(std::move(entry), [&] {
            runner_logger().debug("[{}] Updated volatile conflict cache with conflict data", setup_.metadata.op_key);
        });
    }

    // Reports the pause and waits for the user's action (the state to resume from) or a
    // cancellation (nothing).
    std::optional<State> wait_for_user_action(State state, shared_contracts::PauseReason reason,
                                              bool filesystem_changed) {
        const std::string& key = setup_.metadata.op_key;
        auto& log = runner_logger();
        shared_contracts::ProcessorStatus paused =
            shared_contracts::processor_status::Paused{setup_.metadata, std::nullopt, std::move(reason), filesystem_changed};
        if (auto sent = setup_.status_sender.send(std::move(paused)); !sent) {
            log.error("[{}] Failed to send paused status: {}", key, shared_contracts::concurrency::to_string(sent.error()));
        }

        std::optional<shared_contracts::UserAction> action;
        bool cancelled = false;
        {
            auto box = shared_contracts::concurrency::Mailbox::random_start(random_());
            // A closed user-action channel drops out of the select; the one-shot leaves it
            // only by firing (a sender gone counts as fired).
            box.on_queue(setup_.user_action_receiver, [&](shared_contracts::UserAction a) { action = std::move(a); })
                .on_one_shot(setup_.cancel_receiver, [&](auto) { cancelled = true; });
            box.wait();
        }
        if (cancelled || !action) {
            log.info("[{}] Operation cancelled while paused", key);
            return std::nullopt;
        }
        log.info("[{}] Received user action: {}", key, shared_contracts::debug_string(*action));
        if constexpr (HasPendingAction<State>) {
            state.pending_action = std::move(action);
        }
        return state;
    }

private:
    // One execute job. An operation that watches the flag while it runs (a network transfer)
    // also has the cancellation one-shot watched meanwhile: a request sets the flag at once,
    // and the runner still waits for the job to end.
    auto run_execute_job(const CancellationFlag& flag, State pass_state) {
        shared_contracts::concurrency::JobFrame frame(kExecuteTaskPanicked);
        auto job = [copies = job_copies(flag), pass_state = std::move(pass_state)]() mutable {
            return run_in_operation_frame<ExecutionOutcome<State>>(
                copies, [&](const ExecutionContext& ctx) { return Op::execute(ctx, std::move(pass_state)); });
        };
        if constexpr (!WatchesCancellationWhileRunning<Op>) {
            return frame.run(std::move(job));
        } else {
            using JobResult = Result<ExecutionOutcome<State>>;
            auto handle = shared_contracts::concurrency::spawn_job(std::move(job));
            std::optional<std::expected<JobResult, shared_contracts::concurrency::JoinError>> joined;
            bool watching = true;
            while (!joined) {
                shared_contracts::concurrency::Mailbox box;
                box.on_join(handle, [&](auto result) { joined.emplace(std::move(result)); });
                if (watching) {
                    box.on_one_shot(setup_.cancel_receiver, [&](std::optional<shared_contracts::concurrency::Unit> fired) {
                        watching = false;
                        if (!fired) return;  // the sender went without a request
                        runner_logger().info("[{}] Cancellation requested", setup_.metadata.op_key);
                        flag.set();
                    });
                }
                box.wait();
            }
            if (!*joined) return std::expected<JobResult, std::string>(std::unexpected(frame.failure_text(joined->error())));
            return std::expected<JobResult, std::string>(std::in_place, std::move(**joined));
        }
    }

    JobCopies job_copies(const CancellationFlag& flag) const {
        return JobCopies{setup_.repo_path, setup_.metadata, setup_.accounts, setup_.commit_cache,
                         setup_.status_sender, flag};
    }

    double elapsed_ms(std::chrono::steady_clock::time_point start) const {
        const auto whole = std::chrono::floor<std::chrono::milliseconds>(setup_.clock() - start);
        return static_cast<double>(whole.count());
    }

    RunnerSetup setup_;
    std::mt19937_64 random_;
};

using RunnerTask = shared_contracts::concurrency::JoinHandle<Result<RunOutcome>>;

// Starts the runner task: it owns the runner and the operation value, runs the operation and
// ends with run's result unchanged, after releasing the runner (so the status channel has no
// sender of the runner's left by the time the result is delivered).
template <Operation Op>
RunnerTask spawn_runner_task(RunnerSetup setup, Op operation) {
    return shared_contracts::concurrency::spawn_job(
        [runner = OperationRunner<Op>(std::move(setup)), op = std::move(operation)]() mutable {
            return runner.run(std::move(op));
        });
}

}  // namespace git_logic::operations
