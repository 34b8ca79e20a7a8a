/*
 * Checks when the runner acts on a cancellation: at the top of its loop before an execute pass, or
 * while it waits at a pause, but not in the middle of a pass. A table of cases scripts the passes
 * and fires the request at a chosen moment; expect_timing runs each case and compares the outcome,
 * the number of passes and the complete log. Two further tests cover the gap between taking a user
 * action and the next pass, and the printing of elapsed times. The clock moves only when a script
 * sets it, so the times in the expected lines are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "runner_test_support.hpp"

using namespace runner_test;

namespace {

using Outcome = ExecutionOutcome<ActionState>;
using Pass = Script<ActionState>::Pass;

// Also scripted where no pass is expected: should one run by mistake, the outcome turns into
// Completed and the count into 1, and the case fails plainly.
Pass completes() {
    return [](const ExecutionContext&, ActionState) -> Result<Outcome> { return execution_outcome::Completed{}; };
}

// One row of the table. The script is built by a function because its steps need the harness of
// the very run they belong to.
struct CancelCase {
    const char* name;
    // Builds the script; `h` lets a step fire the cancellation at its moment.
    std::function<std::shared_ptr<Script<ActionState>>(Harness& h)> script;
    // Runs after the script is built and before the runner starts; left empty where the request
    // comes from inside the script.
    std::function<void(Harness& h)> before_run;
    // Can hold an error as well as an outcome, and is compared as a whole.
    Result<RunOutcome> expected;
    int expected_passes;
    // The complete log in order, so an extra line fails the case just as a missing one does.
    std::vector<std::string> expected_lines;
};

// A request that comes before the first execute pass: no pass runs.
std::vector<CancelCase> cancelled_before_execute() {
    return {
        {"cancel while prepare runs: seen by the first check, no execute job",
         [](Harness& h) {
             auto s = std::make_shared<Script<ActionState>>();
             s->on_prepare = [&h](const ExecutionContext&) -> Result<int> {
                 h.cancel();
                 // Moves the clock during prepare: the expected 1523.00ms shows that the elapsed
                 // time counts from the start of the run and not from the first pass.
                 h.clock.set(std::chrono::milliseconds(1523));
                 // Prepare still succeeds after the request, which is why the log has the line on
                 // successful preparation before the one on the cancellation.
                 return 0;
             };
             s->passes = {completes()};
             return s;
         },
         {},
         RunOutcome::Cancelled,
         0,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Cancellation requested"), info("Operation was cancelled before execution after 1523.00ms")}},
        {"cancel before the run, operation not cancellable: cancelled all the same",
         [](Harness&) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {completes()};
             return s;
         },
         [](Harness& h) {
             // The flag in the metadata does not hold back a request that was sent. Prepare still
             // runs once even though the request came first, because the first check follows it.
             h.metadata.is_cancellable = false;
             h.cancel();
         },
         RunOutcome::Cancelled,
         0,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Cancellation requested"), info("Operation was cancelled before execution after 0.00ms")}},
    };
}

// A request that comes while a pass runs (a runner that does not watch the flag meanwhile): the
// pass's own end decides.
std::vector<CancelCase> cancelled_during_a_pass() {
    // Held once so that the script returns, and the case expects, the same value.
    const sc::BackendError op_error = sc::BackendError::generic("op failed");
    return {
        {"cancel during a job that completes: never acted on",
         [](Harness& h) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {[&h](const ExecutionContext& ctx, ActionState) -> Result<Outcome> {
                 h.cancel();
                 // The request has been sent but the pass's own flag stays clear, so an operation
                 // that polls the flag would not notice it here either.
                 EXPECT_FALSE(ctx.cancel_flag.is_set());
                 // 42.999 ms is cut to 42, not rounded to 43.
                 h.clock.set(std::chrono::microseconds(42'999));
                 return execution_outcome::Completed{};
             }};
             return s;
         },
         {},
         RunOutcome::Completed,
         1,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Operation completed successfully in 42.00ms")}},
        {"cancel during a job that fails: the error, unchanged and unlogged",
         [op_error](Harness& h) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {[&h, op_error](const ExecutionContext&, ActionState) -> Result<Outcome> {
                 h.cancel();
                 // The error wins over the waiting request: the run ends with it at once, without
                 // reaching another check, so neither a cancellation nor a failure line is logged.
                 return std::unexpected(op_error);
             }};
             return s;
         },
         {},
         std::unexpected(op_error),
         1,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop")}},
        {"cancel during a job that pauses: the wait takes it",
         [](Harness& h) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {[&h](const ExecutionContext&, ActionState st) -> Result<Outcome> {
                 // The request is already there when the wait begins, so the wait ends without any
                 // user action. This path logs its own line, with no elapsed time and no
                 // "Cancellation requested".
                 h.cancel();
                 return paused(std::move(st), disk_reason(), true);
             }};
             return s;
         },
         {},
         RunOutcome::Cancelled,
         1,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Operation cancelled while paused")}},
    };
}

// No request at all: a cancel sender dropped, or an operation that ends as Cancelled itself.
std::vector<CancelCase> ended_without_a_request() {
    // The first two cases differ only in when the sender goes away. The check at the top of the
    // loop acts on a request that was sent and ignores a dropped sender, while the wait at a pause
    // treats the dropped sender as a cancellation.
    return {
        {"cancel sender dropped before the run: no cancellation at the top, the one pass completes",
         [](Harness&) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {completes()};
             return s;
         },
         [](Harness& h) { h.cancel_tx.reset(); },
         RunOutcome::Completed,
         1,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Operation completed successfully in 0.00ms")}},
        {"cancel sender dropped during a pass: the next pause ends as cancelled",
         [](Harness& h) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {[&h](const ExecutionContext&, ActionState st) -> Result<Outcome> {
                 h.cancel_tx.reset();
                 // No user action is queued, so the closed cancel channel is what ends the wait.
                 return paused(std::move(st));
             }};
             return s;
         },
         {},
         RunOutcome::Cancelled,
         1,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Operation cancelled while paused")}},
        {"the operation's own Cancelled: the cancelled-after line",
         [](Harness& h) {
             auto s = std::make_shared<Script<ActionState>>();
             s->passes = {[&h](const ExecutionContext&, ActionState) -> Result<Outcome> {
                 // The line for an operation that cancels itself says "cancelled after", while a
                 // request caught at the top of the loop says "cancelled before execution after".
                 h.clock.set(std::chrono::milliseconds(7));
                 return execution_outcome::Cancelled{};
             }};
             return s;
         },
         {},
         RunOutcome::Cancelled,
         1,
         {info("OperationRunner starting"), info("Preparation successful, starting execute loop"),
          info("Operation was cancelled after 7.00ms")}},
    };
}

// Runs the case's script to its end and checks the outcome, the passes and the runner's lines.
void expect_timing(const CancelCase& c) {
    // Declared before the harness, so the capture is in place for its whole life and is destroyed
    // after it.
    ScopedLogCapture log;
    Harness h;
    // Building the script comes first, and neither this nor before_run starts the runner; a
    // request made in before_run is therefore already waiting when the run begins.
    auto script = c.script(h);
    if (c.before_run) c.before_run(h);
    auto result = h.run(script);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(script->execute_calls.load(), c.expected_passes);
    // Holds for all cases: even a request sent before the run does not keep prepare from running.
    EXPECT_EQ(script->prepare_calls.load(), 1);
    EXPECT_EQ(log->lines(), c.expected_lines);
    // No pass in the table may start with the flag set; where no pass ran, the loop has nothing to
    // check.
    for (const auto& seen : script->seen_passes()) EXPECT_FALSE(seen.flag_set);
    h.drain_statuses();
}

}  // namespace

TEST(RunnerCancellation, TimingsTable) {
    std::vector<CancelCase> cases = cancelled_before_execute();
    std::ranges::move(cancelled_during_a_pass(), std::back_inserter(cases));
    std::ranges::move(ended_without_a_request(), std::back_inserter(cases));
    for (const auto& c : cases) {
        // Names the case in any failure. The checks in expect_timing do not abort, so one bad case
        // does not hide those after it.
        SCOPED_TRACE(c.name);
        expect_timing(c);
    }
}

// A cancellation that arrives after the wait took the user's action, before the next pass:
// the check at the top of the loop ends the run there.
TEST(RunnerCancellation, SignalArrivingWhileResumingCancelsBeforeTheNextPass) {
    ScopedLogCapture log;
    Harness h;
    // The log line is the hook's only way into the moment between taking the action and the next
    // check; a request sent from the pass itself would be taken by the wait instead.
    log->set_hook([&h](const std::string& line) {
        if (line.find("Received user action") != std::string::npos) h.cancel();
    });
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[&h](const ExecutionContext&, ActionState st) -> Result<Outcome> {
                     // Queued before the pause, so the wait finds the action at once and this
                     // single-threaded script cannot hang.
                     EXPECT_TRUE(h.action_tx.try_send(sc::user_action::CheckoutConflictToDisk{}));
                     h.clock.set(std::chrono::milliseconds(31));
                     return paused(std::move(st));
                 },
                 completes()};
    EXPECT_EQ(h.run(s), RunOutcome::Cancelled);
    EXPECT_EQ(s->execute_calls.load(), 1);
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{info("OperationRunner starting"),
                                        info("Preparation successful, starting execute loop"),
                                        info("Received user action: CheckoutConflictToDisk"),
                                        info("Cancellation requested"),
                                        info("Operation was cancelled before execution after 31.00ms")}));
    // The single status belongs to the one pause; ending as cancelled adds none of its own.
    EXPECT_EQ(h.drain_statuses().size(), 1u);
}

// The elapsed time is whole milliseconds since the start, printed with two zero decimals.
TEST(RunnerCancellation, ElapsedTimesAreWholeMillisecondsWithTwoDecimals) {
    struct Case {
        std::chrono::microseconds at;
        const char* printed;
    };
    // The fraction is cut off: 999 microseconds print as 0.00ms and 2,999 as 2.00ms. The last row
    // is an hour, which stays in milliseconds with no separators.
    for (const auto& c : std::vector<Case>{{std::chrono::microseconds(0), "0.00ms"},
                                           {std::chrono::microseconds(999), "0.00ms"},
                                           {std::chrono::microseconds(2'999), "2.00ms"},
                                           {std::chrono::microseconds(1'523'400), "1523.00ms"},
                                           {std::chrono::microseconds(3'600'000'000LL), "3600000.00ms"}}) {
        ScopedLogCapture log;
        Harness h;
        // With a start at 100 s, a runner that printed the clock reading instead of the difference
        // would show 100000.00ms in the first row.
        h.clock.set(std::chrono::seconds(100));  // the start instant is whatever the clock says then
        auto s = std::make_shared<Script<ActionState>>();
        s->passes = {[&h, at = c.at](const ExecutionContext&, ActionState) -> Result<Outcome> {
            h.clock.set(std::chrono::seconds(100) + at);
            return execution_outcome::Completed{};
        }};
        // Stops here on any other outcome, because the last log line would then not be the
        // completion line compared below.
        ASSERT_EQ(h.run(s), RunOutcome::Completed);
        EXPECT_EQ(log->lines().back(), info(std::string("Operation completed successfully in ") + c.printed));
    }
}
