// A transfer operation has its flag set as soon as a cancellation arrives, also while a
// pass runs; other operations still see it only between passes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runner_test_support.hpp"
#include "test_support/hang_guard.hpp"

using namespace runner_test;

namespace {

// Inherits the scripted prepare, initial_state and execute and adds just the constant that the
// runner's trait looks for. It stays an aggregate, so building one takes a second pair of braces
// for the base: {{script}}.
template <class S>
struct WatchingOperation : ScriptedOperation<S> {
    static constexpr bool kWatchesCancellationWhileRunning = true;
};
// Checked both ways, so a trait that matched every operation, or none, fails to compile here.
static_assert(WatchesCancellationWhileRunning<WatchingOperation<ActionState>>);
static_assert(!WatchesCancellationWhileRunning<ScriptedOperation<ActionState>>);

// A pass that reports it is running, then waits for the flag (bounded) and stops.
Script<ActionState>::Pass waits_for_flag(std::promise<void>& running, bool& saw_flag) {
    return [&running, &saw_flag](const ExecutionContext& ctx, ActionState) -> Result<ExecutionOutcome<ActionState>> {
        // A promise can be set once, so this pass may run only once per test.
        running.set_value();
        // If the flag never comes, the bounded wait gives up and the pass ends as Completed, so
        // the test fails on the outcome rather than hanging.
        saw_flag = test_support::eventually([&] { return ctx.cancel_flag.is_set(); });
        return saw_flag ? ExecutionOutcome<ActionState>(execution_outcome::Cancelled{})
                        : ExecutionOutcome<ActionState>(execution_outcome::Completed{});
    };
}

}  // namespace

TEST(RunnerWatchedCancellation, CancellationDuringATransferPassSetsTheFlag) {
    Harness h;
    ScopedLogCapture capture;
    auto script = std::make_shared<Script<ActionState>>();
    std::promise<void> running;
    bool saw_flag = false;
    script->passes.push_back(waits_for_flag(running, saw_flag));

    // run blocks until the operation ends, so it gets its own thread and leaves this one free to
    // cancel mid-pass.
    std::future<Result<RunOutcome>> result = std::async(std::launch::async, [&] {
        OperationRunner<WatchingOperation<ActionState>> runner(h.setup());
        return runner.run(WatchingOperation<ActionState>{{script}});
    });
    // Without this wait the cancellation could arrive before the pass starts and would not test
    // the watching.
    running.get_future().wait();
    h.cancel();
    // get() also waits for the pass's write to saw_flag, which is read next.
    EXPECT_EQ(result.get(), Result<RunOutcome>(RunOutcome::Cancelled));
    EXPECT_TRUE(saw_flag);
    // The duration is 0.00ms because the harness clock is never moved.
    EXPECT_EQ(capture->lines(), (std::vector<std::string>{
                                    info("OperationRunner starting"),
                                    info("Preparation successful, starting execute loop"),
                                    info("Cancellation requested"),
                                    info("Operation was cancelled after 0.00ms"),
                                }));
}

TEST(RunnerWatchedCancellation, AClosedOneShotIsNoRequest) {
    Harness h;
    auto script = std::make_shared<Script<ActionState>>();
    script->passes.push_back([&h](const ExecutionContext& ctx, ActionState) -> Result<ExecutionOutcome<ActionState>> {
        h.cancel_tx.reset();  // the processor went away without asking
        // A flag that stays unset gives nothing to wait for, so a fixed pause gives a wrong
        // reaction time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ctx.cancel_flag.is_set());
        return execution_outcome::Completed{};
    });
    OperationRunner<WatchingOperation<ActionState>> runner(h.setup());
    EXPECT_EQ(runner.run(WatchingOperation<ActionState>{{script}}), Result<RunOutcome>(RunOutcome::Completed));
}
