#pragma once
// Scripted operations for the runner's tests: each pass of execute is a function the test
// writes, so every path of the runner can be reached without Git work. The repository is a
// freshly initialised one (the job frame still opens it for every job).
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "git_logic/operations/runner.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace runner_test {

using namespace git_logic::operations;
namespace sc = shared_contracts;
namespace cc = shared_contracts::concurrency;

// What one pass received.
struct SeenPass {
    std::optional<sc::UserAction> pending_action;
    int progress = 0;
    bool flag_set = false;
};

template <class S>
struct Script {
    using Pass = std::function<Result<ExecutionOutcome<S>>(const ExecutionContext&, S)>;
    std::function<Result<int>(const ExecutionContext&)> on_prepare;
    std::vector<Pass> passes;
    std::atomic<int> prepare_calls{0};
    std::atomic<int> execute_calls{0};
    std::mutex mutex;
    std::vector<SeenPass> seen;

    std::vector<SeenPass> seen_passes() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// State with room for the user's action (most operations).
struct ActionState {
    std::optional<sc::UserAction> pending_action;
    std::shared_ptr<Script<ActionState>> script;
    int progress = 0;
};

// State that is the shared plan alone (create, delete, switch, fast-forward, push).
struct PlanOnlyState {
    std::shared_ptr<Script<PlanOnlyState>> script;
    int progress = 0;
};

template <class S>
struct ScriptedOperation {
    std::shared_ptr<Script<S>> script;

    using Plan = std::shared_ptr<Script<S>>;
    using State = S;

    Result<Plan> prepare(const ExecutionContext& ctx) && {
        ++script->prepare_calls;
        if (script->on_prepare) {
            auto r = script->on_prepare(ctx);
            if (!r) return std::unexpected(r.error());
        }
        return std::move(script);
    }
    static State initial_state(Plan plan) {
        State s{};
        s.script = std::move(plan);
        return s;
    }
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& ctx, State state) {
        auto& sc = *state.script;
        const int n = sc.execute_calls++;
        {
            std::lock_guard lock(sc.mutex);
            SeenPass seen{std::nullopt, state.progress, ctx.cancel_flag.is_set()};
            if constexpr (HasPendingAction<State>) seen.pending_action = state.pending_action;
            sc.seen.push_back(std::move(seen));
        }
        if (n >= static_cast<int>(sc.passes.size())) {
            ADD_FAILURE() << "execute called more often than scripted";
            return execution_outcome::Completed{};
        }
        return sc.passes[n](ctx, std::move(state));
    }
};

static_assert(Operation<ScriptedOperation<ActionState>>);
static_assert(Operation<ScriptedOperation<PlanOnlyState>>);
static_assert(HasPendingAction<ActionState>);
static_assert(!HasPendingAction<PlanOnlyState>);

// ---- outcomes and reasons -------------------------------------------------------------------

inline sc::ObjectId oid(std::uint8_t fill) {
    sc::ObjectId::Bytes b{};
    b.fill(fill);
    return sc::ObjectId(b);
}

inline sc::PauseReason in_mem_reason(std::uint8_t applied = 0xa1, std::uint8_t parent = 0xb2) {
    sc::pause_reason::InMemConflict r;
    r.current_step = 1;
    r.total_steps = 3;
    r.commit_being_applied_oid = oid(applied);
    r.original_parent_oid = oid(parent);
    return r;
}

inline sc::PauseReason disk_reason() {
    sc::pause_reason::InternalDiskConflict r;
    r.current_step = 2;
    r.total_steps = 3;
    r.commit_being_applied_oid = oid(0xc3);
    r.original_parent_oid = oid(0xd4);
    return r;
}

inline git_logic::sequencer::ConflictFileRecord record(std::string path) {
    git_logic::sequencer::ConflictFileRecord r;
    r.file.path = std::move(path);
    return r;
}

template <class S>
ExecutionOutcome<S> paused(S state, sc::PauseReason reason = in_mem_reason(), bool fs_changed = false) {
    return execution_outcome::Paused<S>{std::move(state), std::move(reason), fs_changed};
}

template <class S>
ExecutionOutcome<S> paused_with_data(S state, std::vector<git_logic::sequencer::ConflictFileRecord> files,
                                     sc::PauseReason reason = in_mem_reason(), bool fs_changed = false) {
    return execution_outcome::PausedWithConflictData<S>{std::move(state), std::move(files), std::move(reason),
                                                        fs_changed};
}

// ---- log capture ----------------------------------------------------------------------------

// "<level> <message>" of the runner's (and the operations') loggers, for the life of the object.
class ScopedLogCapture : public test_support::ScopedLogCapture {
public:
    explicit ScopedLogCapture(std::vector<spdlog::logger*> loggers = {&runner_logger()})
        : test_support::ScopedLogCapture(std::move(loggers)) {}
    test_support::LogLines& operator*() { return sink(); }
    test_support::LogLines* operator->() { return &sink(); }
};

// ---- the harness ----------------------------------------------------------------------------

// A monotonic clock the test moves by hand.
class FakeClock {
public:
    void set(std::chrono::microseconds t) { now_us_ = t.count(); }
    MonotonicClock fn() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(now_us_.load())); };
    }

private:
    std::atomic<long long> now_us_{0};
};

inline constexpr const char* kKey = "CherryPick-TESTKEY0123456789abcde";

// The channels and handles a command processor would hand a runner, with the test's ends.
struct Harness {
    test_support::TempRepo repo;
    FakeClock clock;
    cc::QueueSender<sc::ProcessorStatus> status_tx;
    cc::QueueReceiver<sc::ProcessorStatus> status_rx;
    cc::QueueSender<sc::UserAction> action_tx;
    cc::QueueReceiver<sc::UserAction> action_rx;
    cc::OneShotSender<> cancel_tx;
    cc::OneShotReceiver<> cancel_rx;
    VolatileConflictCacheHandle conflict_cache = std::make_shared<VolatileConflictCache>();
    sc::OperationMetadata metadata{kKey, sc::OperationType::CherryPick, true};
    std::uint64_t seed = 1;

    Harness() {
        std::tie(status_tx, status_rx) = cc::bounded_queue<sc::ProcessorStatus>(kStatusChannelCapacity);
        std::tie(action_tx, action_rx) = cc::bounded_queue<sc::UserAction>(kUserActionChannelCapacity);
        std::tie(cancel_tx, cancel_rx) = cc::one_shot();
    }

    // Moves the runner's ends into a setup; the test keeps its own ends. The status sender
    // is handed over, so the status channel closes once the run has ended.
    RunnerSetup setup() {
        return RunnerSetup{metadata,
                           repo.path().string(),
                           {sc::AuthenticatedAccount{"github.com", "octo"}},
                           std::move(action_rx),
                           std::move(status_tx),
                           nullptr,
                           conflict_cache,
                           std::move(cancel_rx),
                           seed,
                           clock.fn()};
    }

    void cancel() { ASSERT_TRUE(std::move(cancel_tx).send()); }

    template <class S>
    Result<RunOutcome> run(std::shared_ptr<Script<S>> script) {
        OperationRunner<ScriptedOperation<S>> runner(setup());
        return runner.run(ScriptedOperation<S>{std::move(script)});
    }

    // Every status left in the channel; the channel must be closed (no sender left).
    std::vector<sc::ProcessorStatus> drain_statuses() {
        std::vector<sc::ProcessorStatus> out;
        for (;;) {
            auto s = status_rx.try_recv();
            if (s) {
                out.push_back(std::move(*s));
                continue;
            }
            EXPECT_EQ(s.error(), cc::TryRecvError::Closed) << "a status sender outlived the run";
            return out;
        }
    }
};

inline std::string info(const std::string& text) { return "info [" + std::string(kKey) + "] " + text; }

inline const sc::processor_status::Paused& as_paused(const sc::ProcessorStatus& s) {
    return std::get<sc::processor_status::Paused>(s);
}

}  // namespace runner_test
