#pragma once
// A command processor under test: its channels, a captured state-signal receiver, and a
// starter that runs either a scripted stand-in for the runner (the script decides what the
// "operation" reports and how it ends) or the real OperationRunner with a fake operation
// that does no Git work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/processor/command_processor.hpp"
#include "app/processor/processor_context.hpp"
#include "app/state_management/state_signal.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/runner.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace processor_test {

namespace sc = shared_contracts;
namespace cc = shared_contracts::concurrency;
namespace ops = git_logic::operations;
namespace rc = shared_contracts::repository_command;
namespace pcs = shared_contracts::processor_control_signal;
namespace sig = app::state_management::state_signal;
using app::state_management::StateSignal;
using namespace app::processor;

using test_support::eventually;

// A latch the test opens.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// ---- log capture ----------------------------------------------------------------------------

// The processor's log lines ("info ...", "warning ...") for the life of the object.
class ScopedProcessorLog : public test_support::ScopedLogCapture {
public:
    ScopedProcessorLog() : ScopedLogCapture({&processor_logger()}) {}
    bool contains(std::string_view needle) { return count(needle) > 0; }
};

// ---- a fake operation for the real runner ----------------------------------------------------

enum class Pass { Complete, Pause, PauseFilesChanged, Fail, FailTerminal };

// What one fake operation does on each execute pass, and what it saw.
struct Behaviour {
    std::vector<Pass> passes;
    // Runs at the start of every pass (on the runner's job thread).
    std::function<void(const ops::ExecutionContext&, std::size_t pass)> on_pass;

    std::mutex mutex;
    std::vector<std::optional<sc::UserAction>> seen_actions;  // pending action per pass
    std::atomic<int> passes_run{0};

    std::vector<std::optional<sc::UserAction>> actions() {
        std::lock_guard lock(mutex);
        return seen_actions;
    }
};

inline sc::ObjectId oid(std::uint8_t fill) {
    sc::ObjectId::Bytes b{};
    b.fill(fill);
    return sc::ObjectId(b);
}

struct FakeOperation {
    std::shared_ptr<Behaviour> behaviour;

    using Plan = std::shared_ptr<Behaviour>;
    struct State {
        std::optional<sc::UserAction> pending_action;
        Plan plan;
        std::size_t pass = 0;
    };

    sc::Result<Plan> prepare(const ops::ExecutionContext&) && { return std::move(behaviour); }
    static State initial_state(Plan plan) { return State{std::nullopt, std::move(plan), 0}; }
    static sc::Result<ops::ExecutionOutcome<State>> execute(const ops::ExecutionContext& ctx, State state) {
        Behaviour& b = *state.plan;
        const std::size_t n = state.pass;
        {
            std::lock_guard lock(b.mutex);
            b.seen_actions.push_back(state.pending_action);
        }
        ++b.passes_run;
        if (b.on_pass) b.on_pass(ctx, n);
        const Pass pass = n < b.passes.size() ? b.passes[n] : Pass::Complete;
        state.pending_action.reset();
        ++state.pass;
        switch (pass) {
            case Pass::Complete: return ops::execution_outcome::Completed{};
            case Pass::Fail: return std::unexpected(sc::BackendError::generic("fake failure"));
            case Pass::FailTerminal: return std::unexpected(sc::BackendError::terminal("fake terminal failure"));
            case Pass::Pause:
            case Pass::PauseFilesChanged: {
                sc::pause_reason::InMemConflict reason;
                reason.current_step = 1;
                reason.total_steps = 2;
                reason.commit_being_applied_oid = oid(0xa1);
                reason.original_parent_oid = oid(0xb2);
                git_logic::sequencer::ConflictFileRecord record;
                record.file.path = "conflicted.txt";
                return ops::execution_outcome::PausedWithConflictData<State>{
                    std::move(state), {record}, std::move(reason), pass == Pass::PauseFilesChanged};
            }
        }
        return ops::execution_outcome::Completed{};
    }
};
static_assert(ops::Operation<FakeOperation>);

// ---- the harness ----------------------------------------------------------------------------

// A stand-in for a runner task: gets the runner's ends, returns the run's result. The
// ends are released before the result is delivered, as the real runner does.
using Script = std::function<sc::Result<ops::RunOutcome>(ops::RunnerSetup&)>;

inline Script completes() {
    return [](ops::RunnerSetup&) -> sc::Result<ops::RunOutcome> { return ops::RunOutcome::Completed; };
}

struct Started {
    sc::RepositoryCommand command;
    sc::OperationMetadata metadata;
    std::vector<sc::AuthenticatedAccount> accounts;
};

class Harness {
public:
    explicit Harness(std::size_t state_capacity = app::state_management::kStateSignalChannelCapacity) {
        auto [state_tx, state_rx] = cc::bounded_queue<StateSignal>(state_capacity);
        state_rx_ = std::move(state_rx);
        auto made = make_processor_context(repo_.path().string(), std::move(state_tx),
                                           git_logic::history::make_commit_cache(),
                                           [this] { return accounts(); });
        senders_ = std::move(made.first);
        context_ = std::move(made.second);
        status_ = context_.processor_status;
        report_ = context_.last_completion_report;
        conflicts_ = context_.volatile_conflict_cache;
        watcher_ = context_.watcher_mute;
        context_.start_runner = [this](sc::RepositoryCommand command, ops::RunnerSetup setup) {
            return start(std::move(command), std::move(setup));
        };
    }

    ~Harness() {
        senders_ = {};
        if (task_.valid()) (void)task_.join();
    }

    // ---- what the next operations do

    // Scripted stand-ins, taken in start order (an exhausted list completes at once).
    void script(Script s) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(s));
    }

    // The real runner with a fake operation; `make` builds each operation's behaviour.
    void use_real_runner(std::function<std::shared_ptr<Behaviour>(const sc::OperationMetadata&)> make) {
        std::lock_guard lock(mutex_);
        real_runner_ = std::move(make);
    }

    // No stand-in: operations start through spawn_operation, as in production.
    void use_production_starter() { context_.start_runner = {}; }

    // The next start throws before any runner exists.
    void fail_next_start() {
        std::lock_guard lock(mutex_);
        fail_next_start_ = true;
    }

    void set_accounts(std::vector<sc::AuthenticatedAccount> a) {
        std::lock_guard lock(mutex_);
        accounts_ = std::move(a);
    }

    // ---- running

    void start_processor() { task_ = spawn_command_processor(std::move(context_)); }

    void command(sc::RepositoryCommand c) { ASSERT_TRUE(senders_.commands.try_send(std::move(c))); }
    void control(sc::ProcessorControlSignal s) { ASSERT_TRUE(senders_.control.try_send(std::move(s))); }

    // Waits for the processor task to end.
    bool processor_ended() {
        if (!eventually([&] { return task_.is_finished(); })) return false;
        return task_.join().has_value();
    }

    // The next state signal (a missing one fails the test instead of hanging it).
    StateSignal next_signal() {
        std::optional<StateSignal> got;
        const bool arrived = eventually([&] {
            auto s = state_rx_.try_recv();
            if (s) got = std::move(*s);
            return got.has_value();
        });
        if (!arrived) ADD_FAILURE() << "no state signal arrived";
        return got ? std::move(*got) : StateSignal{sig::AppSettings{}};
    }

    // Signals up to and including the first that matches.
    template <class Kind>
    std::vector<StateSignal> signals_until() {
        std::vector<StateSignal> out;
        for (;;) {
            out.push_back(next_signal());
            if (std::holds_alternative<Kind>(out.back()) || std::holds_alternative<sig::AppSettings>(out.back()))
                return out;
        }
    }

    // The broadcaster's end goes away: every later state send fails.
    void close_state_channel() { state_rx_.reset(); }

    // Everything already queued, without waiting.
    std::vector<StateSignal> queued_signals() {
        std::vector<StateSignal> out;
        while (auto s = state_rx_.try_recv()) out.push_back(std::move(*s));
        return out;
    }

    // A marker through the control channel: once it is out, every control signal sent
    // before it has been handled.
    void sync() {
        control(pcs::BroadcastAppRepoStatus{sc::app_repo_status::Ready{}});
        signals_until<sig::BroadcastAppRepoStatus>();
    }

    std::vector<Started> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::size_t started_count() {
        std::lock_guard lock(mutex_);
        return started_.size();
    }

    sc::ProcessorStatus status() const { return status_->read(); }
    std::optional<sc::LastCompletionReport> report() const { return report_->read(); }
    bool conflict_cached() const { return conflicts_->snapshot().has_value(); }
    bool watcher_muted() const { return watcher_->is_muted(); }

    // The key of the operation the slot shows (Busy or Paused).
    std::optional<std::string> shown_key() const {
        const auto s = status();
        if (const auto* b = std::get_if<sc::processor_status::Busy>(&s)) return b->metadata.op_key;
        if (const auto* p = std::get_if<sc::processor_status::Paused>(&s)) return p->metadata.op_key;
        return std::nullopt;
    }

    bool wait_paused() {
        return eventually([&] { return std::holds_alternative<sc::processor_status::Paused>(status()); });
    }

    ProcessorSenders& senders() { return senders_; }
    ProcessorTask& task() { return task_; }
    const test_support::TempRepo& repo() const { return repo_; }

private:
    std::vector<sc::AuthenticatedAccount> accounts() {
        std::lock_guard lock(mutex_);
        return accounts_;
    }

    ops::RunnerTask start(sc::RepositoryCommand command, ops::RunnerSetup setup) {
        std::optional<Script> script;
        std::function<std::shared_ptr<Behaviour>(const sc::OperationMetadata&)> real;
        {
            std::lock_guard lock(mutex_);
            started_.push_back(Started{command, setup.metadata, setup.accounts});
            if (std::exchange(fail_next_start_, false)) throw std::runtime_error("no thread");
            real = real_runner_;
            if (!real && !scripts_.empty()) {
                script = std::move(scripts_.front());
                scripts_.pop_front();
            }
        }
        if (real) {
            auto behaviour = real(setup.metadata);
            setup.select_seed = ++runner_seed_;
            return ops::spawn_runner_task(std::move(setup), FakeOperation{std::move(behaviour)});
        }
        if (!script) script = completes();
        return cc::spawn_job([script = std::move(*script), setup = std::move(setup)]() mutable {
            return script(setup);
        });
    }

    test_support::TempRepo repo_;
    ProcessorSenders senders_;
    ProcessorContext context_;
    cc::QueueReceiver<StateSignal> state_rx_;
    ProcessorStatusHandle status_;
    CompletionReportHandle report_;
    ops::VolatileConflictCacheHandle conflicts_;
    WatcherMuteHandle watcher_;
    ProcessorTask task_;

    std::mutex mutex_;
    std::deque<Script> scripts_;
    std::function<std::shared_ptr<Behaviour>(const sc::OperationMetadata&)> real_runner_;
    std::vector<sc::AuthenticatedAccount> accounts_;
    std::vector<Started> started_;
    std::uint64_t runner_seed_ = 0;
    bool fail_next_start_ = false;
};

// ---- records --------------------------------------------------------------------------------

inline sc::RepositoryCommand cherry_pick() {
    return rc::CherryPickCommits{sc::CherryPickArgs{{oid(0x11)}, sc::BranchRef("refs/heads/main")}};
}
inline sc::RepositoryCommand fetch() { return rc::FetchFromRemote{sc::FetchArgs{"origin"}}; }
inline sc::RepositoryCommand discard_all() {
    return rc::DiscardWorkingDirectoryChanges{sc::DiscardWorkingDirectoryChangesArgs{sc::DiscardMode{sc::discard_mode::All{}}}};
}

inline sc::UserAction discard_while_paused(std::vector<std::string> paths) {
    return sc::user_action::DiscardWhilePaused{std::move(paths)};
}

inline bool is_processor_status(const StateSignal& s) { return std::holds_alternative<sig::ProcessorStatus>(s); }

inline const sc::ProcessorStatus& status_of(const StateSignal& s) { return std::get<sig::ProcessorStatus>(s).status; }

}  // namespace processor_test
