// The command processor with scripted stand-ins for the runner: priority of control signals,
// rejection while busy, the start of an operation, completion reports, status forwarding,
// lockdown and shut-down.
#include <gtest/gtest.h>

#include <set>

#include "processor_test_support.hpp"
#include "shared_contracts/random_id.hpp"

using namespace processor_test;

namespace {

// The events are compared with this text in full, closing full stop included. The same text is
// expected from a busy, a draining and a locked processor, so a change of wording in the processor
// breaks tests in all three groups.
const std::string kRejected = "An operation is already in progress.";

// The type is that of the command turned away, not of the operation that holds the processor: a
// fetch sent during a cherry-pick is expected back as FetchFromRemote.
sc::BackendEvent rejection_of(sc::OperationType type) { return sc::backend_event::CommandRejected{type, kRejected}; }

// A script that holds the operation until the gate opens, then ends with `result`.
Script held(std::shared_ptr<Gate> gate, sc::Result<ops::RunOutcome> result = ops::RunOutcome::Completed) {
    // The gate is captured as a shared_ptr copy, so it lives as long as the script does, even if
    // the test's own pointer has gone out of scope. The result is copied out on each call because
    // the lambda is not mutable.
    return [gate, result](ops::RunnerSetup&) {
        gate->wait();
        return result;
    };
}

// Starts the processor with one cherry-pick that runs until the returned gate opens.
std::shared_ptr<Gate> run_held_operation(Harness& h) {
    // On return the runner has been started, so whatever a test sends next meets a running
    // operation. The initial Busy is not read here and may still turn up among the signals the
    // test reads.
    auto gate = std::make_shared<Gate>();
    h.script(held(gate));
    h.start_processor();
    h.command(cherry_pick());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns the gate.
    EXPECT_TRUE(eventually([&] { return h.started_count() == 1; }));
    return gate;
}

}  // namespace

// ---- the loop ---------------------------------------------------------------------------------

TEST(ProcessorLoop, TakesControlSignalsBeforeQueuedCommands) {
    // Everything is queued before the processor starts, with the control signal last. Its coming
    // out first is then a choice made by the loop and not an accident of timing.
    Harness h;
    auto gate = std::make_shared<Gate>();
    h.script(held(gate));
    h.command(cherry_pick());
    h.command(fetch());
    h.control(pcs::BroadcastAppRepoStatus{sc::app_repo_status::Switching{"/repo"}});
    h.start_processor();

    // The status forward comes first, before the first command's Busy; the second command
    // finds the processor busy and is rejected with its own type.
    auto first = h.next_signal();
    EXPECT_EQ(first, StateSignal(sig::BroadcastAppRepoStatus{sc::app_repo_status::Switching{"/repo"}}));
    // The Busy of the cherry-pick and the rejection of the fetch have no fixed order between them,
    // so the two signals are counted by kind: one of each accounts for both.
    std::vector<StateSignal> rest{h.next_signal(), h.next_signal()};
    EXPECT_EQ(std::count(rest.begin(), rest.end(), StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::FetchFromRemote)})), 1);
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(), is_processor_status), 1);
    EXPECT_EQ(h.started_count(), 1u);
    // The script is still waiting at this point, and opening the gate lets the operation return.
    gate->open();
}

// The command is queued first and the shut-down second, yet the shut-down wins: nothing is
// started, and the command gets neither a Busy nor a rejection.
TEST(ProcessorLoop, ShutdownQueuedWithACommandEndsBeforeStartingIt) {
    // Declared before the harness and therefore destroyed after it, so the log is in place for the
    // whole life of the processor under test.
    ScopedProcessorLog log;
    Harness h;
    h.command(cherry_pick());
    h.control(pcs::ShutdownRequest{});
    h.start_processor();
    // The end of the task is awaited first, since the checks below are about absence and about the
    // last log line, and both could still change while the loop runs.
    ASSERT_TRUE(h.processor_ended());
    EXPECT_EQ(h.started_count(), 0u);
    EXPECT_TRUE(h.queued_signals().empty());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info Command channel closed. CommandProcessor task shutting down for repo: \"" +
                                h.repo().path().string() + "\"");
    EXPECT_TRUE(log.contains("info No active operation - shutting down processor immediately"));
}

TEST(ProcessorLoop, RejectsEveryCommandWhileAnOperationRuns) {
    ScopedProcessorLog log;
    Harness h;
    auto gate = run_held_operation(h);
    h.command(discard_all());
    h.command(cherry_pick());

    // The first operation's Busy may come before, between or after the rejections.
    std::vector<StateSignal> events;
    // Signals other than backend events are skipped, so a Busy between the two rejections does not
    // disturb the indexes used below.
    while (events.size() < 2) {
        auto s = h.next_signal();
        if (std::holds_alternative<sig::BackendEvent>(s)) events.push_back(std::move(s));
    }
    // The rejections arrive in the order the commands were sent, the discard before the
    // cherry-pick.
    EXPECT_EQ(events[0], StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::DiscardWorkingDirectoryChanges)}));
    EXPECT_EQ(events[1], StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::CherryPick)}));
    EXPECT_EQ(h.started_count(), 1u);
    // The log line names the rejected command with its arguments. The rejected cherry-pick logs a
    // different text in the brackets, hence a count of exactly one.
    EXPECT_EQ(log.count("warning Command rejected: An operation is already in progress (DiscardWorkingDirectoryChanges(DiscardWorkingDirectoryChangesArgs { mode: All }))"), 1u)
        << testing::PrintToString(log.lines());

    gate->open();
    // RepoState is the last signal of a completed operation, sent after Idle is stored. Sending
    // the fetch without waiting for it could still meet a busy processor and be rejected.
    h.signals_until<sig::RepoState>();
    // Idle again: the next command starts.
    h.command(fetch());
    ASSERT_TRUE(eventually([&] { return h.started_count() == 2; }));
}

TEST(ProcessorLoop, BothChannelsClosedEndTheLoopOnlyAfterTheOperation) {
    Harness h;
    auto gate = run_held_operation(h);
    // Assigning an empty value drops the harness's senders, which closes both channels while the
    // operation is still held at the gate. Opening the gate first would let the operation end
    // before the closure and leave the case untested.
    h.senders() = {};
    gate->open();
    ASSERT_TRUE(h.processor_ended());
    // A stored report shows that the loop handled the completion before it ended, rather than
    // leaving as soon as it found the channels closed.
    auto report = h.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->report, sc::CompletionReport(sc::completion_report::Success{}));
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
}

TEST(ProcessorLoop, ShutdownLetsTheRunningOperationFinish) {
    ScopedProcessorLog log;
    Harness h;
    auto gate = run_held_operation(h);
    h.control(pcs::CancelActiveOperation{""});  // the repository context's shut-down sends both
    h.control(pcs::ShutdownRequest{});
    // That the task is still alive means something only once both control signals have been
    // handled, so the sync has to come before the check.
    h.sync();
    EXPECT_FALSE(h.task().is_finished());
    // Draining: commands are still rejected.
    h.command(fetch());
    // The list ends with the first backend event and may begin with the unread Busy, so only its
    // last element is compared.
    EXPECT_EQ(h.signals_until<sig::BackendEvent>().back(),
              StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::FetchFromRemote)}));

    gate->open();
    ASSERT_TRUE(h.processor_ended());
    ASSERT_TRUE(h.report());
    // The stand-in ignores the cancel; its end is recorded as it reported it.
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Success{}));
    // Shutting down with an operation in progress has two steps, each with its own line: the
    // request is noted and the loop goes on, then the completion ends it. An idle processor logs a
    // different line and ends directly.
    EXPECT_TRUE(log.contains("info Active operation detected - waiting for completion before shutdown"));
    EXPECT_TRUE(log.contains("info Operation completed and shutdown was requested - terminating processor"));
}

// ---- starting an operation ---------------------------------------------------------------------

TEST(StartOperation, GivesEachOperationItsIdentityAndAFirstBusyStatus) {
    // The key length is the type name, a hyphen and 21 random characters. For CherryPick that is
    // 10 + 1 + 21 = 32, and for DiscardWorkingDirectoryChanges 30 + 1 + 21 = 52. Renaming a type
    // changes its expected length.
    struct Case {
        sc::RepositoryCommand command;
        sc::OperationType type;
        bool cancellable;
        std::size_t key_length;
    };
    const std::vector<Case> cases{
        {cherry_pick(), sc::OperationType::CherryPick, true, 32},
        {discard_all(), sc::OperationType::DiscardWorkingDirectoryChanges, true, 52},
        {rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/x")}}, sc::OperationType::SwitchBranch, true, 34},
        {rc::FastForwardBranch{{sc::BranchRef("refs/heads/a"), sc::BranchRef("refs/heads/b")}},
         sc::OperationType::FastForwardBranch, true, 39},
        {rc::ContinueExternalOperation{}, sc::OperationType::ContinueExternalOperation, true, 47},
        {rc::AbortExternalOperation{}, sc::OperationType::AbortExternalOperation, true, 44},
    };
    // One harness serves all the cases, so each operation must be over before the next command is
    // sent. Reading up to RepoState in the loop ensures that; otherwise the next command could be
    // rejected as busy.
    Harness h;
    h.start_processor();
    std::set<std::string> keys;
    for (const auto& c : cases) {
        SCOPED_TRACE(sc::operation_type_name(c.type));
        h.command(c.command);
        auto signals = h.signals_until<sig::RepoState>();
        ASSERT_EQ(signals.size(), 2u);
        // Taken by value, so that the reference to its metadata on the next line stays valid
        // whatever the harness does with its list afterwards.
        const auto started = h.started().back();
        const auto& meta = started.metadata;
        EXPECT_EQ(meta.context, c.type);
        EXPECT_EQ(meta.is_cancellable, c.cancellable);
        EXPECT_EQ(meta.op_key.size(), c.key_length);
        const std::string prefix = std::string(sc::operation_type_name(c.type)) + "-";
        EXPECT_EQ(meta.op_key.substr(0, prefix.size()), prefix);
        // No position found means that each character after the prefix belongs to the URL-safe
        // alphabet.
        EXPECT_EQ(meta.op_key.substr(prefix.size()).find_first_not_of(sc::kUrlSafeAlphabet), std::string::npos);
        // The insert reports false for a key already in the set, so this fails if two operations
        // in the loop share a key.
        EXPECT_TRUE(keys.insert(meta.op_key).second);
        // The first status broadcast is the initial Busy, with the operation's metadata.
        EXPECT_EQ(status_of(signals[0]),
                  sc::ProcessorStatus(sc::processor_status::Busy{
                      meta, sc::OperationProgress{sc::progress_step::Message{"Starting operation..."}, 0, 1}}));
        EXPECT_EQ(h.report()->metadata, meta);
    }
}

TEST(StartOperation, SlotHoldsBusyBeforeTheRunnerStartsAndReadsAccountsAtEachStart) {
    Harness h;
    // Written by the script and read by the test only after RepoState has arrived, by which time
    // the script has returned. Reading it earlier would race with the runner.
    std::optional<sc::ProcessorStatus> slot_at_start;
    h.script([&](ops::RunnerSetup&) -> sc::Result<ops::RunOutcome> {
        slot_at_start = h.status();
        return ops::RunOutcome::Completed;
    });
    h.set_accounts({{"github.com", "first"}});
    h.start_processor();
    h.command(cherry_pick());
    h.signals_until<sig::RepoState>();
    // Changed only after the first operation is complete, so the first start must have seen one
    // account and the second must see two. Accounts cached when the processor was set up would
    // give one both times.
    h.set_accounts({{"github.com", "first"}, {"github.com", "second"}});
    h.command(cherry_pick());
    h.signals_until<sig::RepoState>();
    const auto started = h.started();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].accounts.size(), 1u);
    EXPECT_EQ(started[1].accounts.size(), 2u);
    // The same command sent twice still gets two different keys, so a key identifies a run and not
    // a command.
    EXPECT_NE(started[0].metadata.op_key, started[1].metadata.op_key);
    ASSERT_TRUE(slot_at_start);
    // The pointer is null if the slot held anything but Busy, for instance an Idle not yet
    // replaced when the runner began.
    const auto* busy = std::get_if<sc::processor_status::Busy>(&*slot_at_start);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->metadata, started[0].metadata);
}

TEST(StartOperation, MutesTheWatcherWhileTheOperationRuns) {
    Harness h;
    // Starts as false so that the test fails if the script never runs. The flag is sampled inside
    // the script because the watcher is unmuted again by the time RepoState is read.
    bool muted_while_running = false;
    h.script([&](ops::RunnerSetup&) -> sc::Result<ops::RunOutcome> {
        muted_while_running = h.watcher_muted();
        return ops::RunOutcome::Completed;
    });
    h.start_processor();
    h.command(cherry_pick());
    h.signals_until<sig::RepoState>();
    EXPECT_TRUE(muted_while_running);
    EXPECT_FALSE(h.watcher_muted());
}

TEST(StartOperation, AStarterThatThrowsLocksTheProcessor) {
    Harness h;
    // The start itself throws here, so there is no runner whose end could report the failure. The
    // processor has to turn the exception into a lockdown on its own.
    h.fail_next_start();
    h.start_processor();
    h.command(cherry_pick());
    h.signals_until<sig::ProcessorStatus>();  // the Busy, then the lockdown's Locked
    auto last = h.signals_until<sig::ProcessorStatus>();
    const auto* locked = std::get_if<sc::processor_status::Locked>(&status_of(last.back()));
    ASSERT_NE(locked, nullptr);
    // A start that throws is still recorded with its metadata, which is where the key for the
    // expected reason comes from.
    const auto key = h.started().at(0).metadata.op_key;
    EXPECT_EQ(locked->reason, sc::BackendError::panic("Failed to start operation " + key + ": no thread"));
    EXPECT_FALSE(h.watcher_muted());
}

// ---- completion -----------------------------------------------------------------------------

TEST(Completion, LeavesTheReportThenIdleThenOneRepoState) {
    // Each way an operation can end without a lockdown: success, cancellation, and two errors that
    // count as recoverable. In all four the processor returns to Idle; terminal errors and panics
    // are covered by the lockdown tests.
    struct Case {
        sc::Result<ops::RunOutcome> result;
        sc::CompletionReport report;
        std::string line;
    };
    const std::vector<Case> cases{
        {ops::RunOutcome::Completed, sc::completion_report::Success{}, "info Operation completed successfully: CherryPick"},
        {ops::RunOutcome::Cancelled, sc::completion_report::Cancelled{}, "info Operation was cancelled: CherryPick"},
        {std::unexpected(sc::BackendError::git("bad ref")), sc::completion_report::Failure{sc::BackendError::git("bad ref")},
         "warning Operation failed with recoverable error: Git operation failed: bad ref"},
        {std::unexpected(sc::BackendError::generic("nothing to do")),
         sc::completion_report::Failure{sc::BackendError::generic("nothing to do")},
         "warning Operation failed with recoverable error: " + sc::BackendError::generic("nothing to do").display()},
    };
    // Kept outside the loop, so report ids must differ between the separate processors of the
    // cases and not just within one.
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedProcessorLog log;
        Harness h;
        // The result is copied into the script, which therefore does not depend on the loop's
        // reference.
        h.script([r = c.result](ops::RunnerSetup&) { return r; });
        h.start_processor();
        h.command(cherry_pick());
        auto signals = h.signals_until<sig::RepoState>();
        // The initial Busy, then RepoState; no ProcessorStatus for the Idle.
        ASSERT_EQ(signals.size(), 2u);
        EXPECT_TRUE(is_processor_status(signals[0]));
        // By the time RepoState is out, the report and Idle are stored.
        EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
        auto report = h.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->report, c.report);
        EXPECT_EQ(report->metadata, h.started().at(0).metadata);
        EXPECT_EQ(report->id.size(), sc::kRandomIdLength);
        EXPECT_TRUE(ids.insert(report->id).second);
        EXPECT_FALSE(h.watcher_muted());
        EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
    }
}

// A status still queued when the runner ends is forwarded before Idle, never after it.
TEST(Completion, TheForwarderIsJoinedBeforeIdle) {
    // A state channel of two makes the forwarder wait for the test to read while the
    // operation has long ended.
    Harness h(2);
    auto key = std::make_shared<std::string>();
    h.script([key](ops::RunnerSetup& setup) -> sc::Result<ops::RunOutcome> {
        *key = setup.metadata.op_key;
        // The result of each try_send is discarded, so a status that was refused would show up
        // only as a total below the 22 signals expected further down.
        for (std::uint32_t i = 1; i <= 20; ++i) {
            (void)setup.status_sender.try_send(sc::processor_status::Busy{
                setup.metadata, sc::OperationProgress{sc::progress_step::Message{"step"}, i, 20}});
        }
        return ops::RunOutcome::Completed;
    });
    h.start_processor();
    h.command(cherry_pick());
    auto signals = h.signals_until<sig::RepoState>();
    ASSERT_EQ(signals.size(), 22u);  // initial Busy, 20 steps, RepoState
    // One initial Busy and 20 steps make 21 statuses. As the list of 22 ends at RepoState, all of
    // them came before it.
    EXPECT_EQ(std::count_if(signals.begin(), signals.end(), is_processor_status), 21);
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
    EXPECT_TRUE(h.queued_signals().empty());
    // Read again after the queue was found empty, to catch a late status that replaced Idle in the
    // slot without Idle having been wrong at first.
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
}

// ---- lockdown -------------------------------------------------------------------------------

TEST(Lockdown, PanicDuringHandOverDropsQueuedCommandsSilentlyAndLaterOnesAreRejected) {
    ScopedProcessorLog log;
    Harness h;
    // The panic and the three commands are all waiting before the loop starts, so the lockdown is
    // entered with commands still in the queue. Those are treated differently from commands that
    // arrive later.
    h.control(pcs::EnterPanicState{"hand-over panicked"});
    h.command(cherry_pick());
    h.command(fetch());
    h.command(discard_all());
    h.start_processor();

    auto locked = h.next_signal();
    EXPECT_EQ(locked, StateSignal(sig::ProcessorStatus{sc::processor_status::Locked{sc::BackendError::panic("hand-over panicked")}}));
    h.sync();
    EXPECT_EQ(h.started_count(), 0u);  // the three queued commands were dropped without a rejection

    h.command(fetch());
    // This also proves the silent drop: had the queued commands been rejected, the first event
    // here would be for the cherry-pick, which was queued ahead of the others.
    EXPECT_EQ(h.next_signal(), StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::FetchFromRemote)}));

    // A second panic keeps the first reason and sends nothing.
    h.control(pcs::EnterPanicState{"second"});
    h.sync();
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Locked{sc::BackendError::panic("hand-over panicked")}));
    EXPECT_TRUE(log.contains("warning Received a call to enter lockdown, but processor is already locked."));
    EXPECT_TRUE(log.contains("error --- Failure: A critical backend error occurred: hand-over panicked ---"));
    EXPECT_TRUE(log.contains("error --- LOCKDOWN COMPLETE. Processor will ignore new commands. ---"));

    // Control signals are still handled, and a shut-down ends the task at once.
    h.control(pcs::ShutdownRequest{});
    // With no operation in progress there is nothing to wait for, so being locked does not delay
    // the end.
    ASSERT_TRUE(h.processor_ended());
}

TEST(Lockdown, TerminalFailuresAndJoinFailuresLockTheProcessor) {
    // The reason is checked by a predicate and not by a fixed value, because the message for a
    // thrown exception has a part in the middle that the test cannot know in advance.
    struct Case {
        Script script;
        std::function<bool(const sc::BackendError&)> reason_ok;
    };
    std::vector<Case> cases;
    cases.push_back({[](ops::RunnerSetup&) -> sc::Result<ops::RunOutcome> {
                         return std::unexpected(sc::BackendError::terminal("Execute task panicked: boom"));
                     },
                     [](const sc::BackendError& e) { return e == sc::BackendError::terminal("Execute task panicked: boom"); }});
    cases.push_back({[](ops::RunnerSetup&) -> sc::Result<ops::RunOutcome> {
                         return std::unexpected(sc::BackendError::panic("runner panic"));
                     },
                     [](const sc::BackendError& e) { return e == sc::BackendError::panic("runner panic"); }});
    // Throwing is the path where the runner returns no result at all. The processor learns of it
    // when it joins the task, and the exception's text must reach the reason: it ends in: panicked
    // with message "kaboom".
    cases.push_back({[](ops::RunnerSetup&) -> sc::Result<ops::RunOutcome> { throw std::runtime_error("kaboom"); },
                     [](const sc::BackendError& e) {
                         const auto* p = e.get_if<sc::BackendError::Panic>();
                         return p && p->message.starts_with("task ") &&
                                p->message.ends_with(" panicked with message \"kaboom\"");
                     }});
    // The reference is not const, so that the script can be moved into the harness.
    for (auto& c : cases) {
        Harness h;
        h.script(std::move(c.script));
        h.start_processor();
        h.command(cherry_pick());
        h.signals_until<sig::ProcessorStatus>();  // Busy
        auto signals = h.signals_until<sig::ProcessorStatus>();
        ASSERT_EQ(signals.size(), 1u);  // no RepoState: a lockdown is not a completion
        const auto* locked = std::get_if<sc::processor_status::Locked>(&status_of(signals[0]));
        ASSERT_NE(locked, nullptr);
        EXPECT_TRUE(c.reason_ok(locked->reason)) << locked->reason;
        // A failure that locks the processor leaves no completion report, unlike the recoverable
        // errors, which are stored as Failure.
        EXPECT_FALSE(h.report());
        EXPECT_FALSE(h.watcher_muted());  // the lockdown unmutes the watcher
        h.command(cherry_pick());
        // The operation is over, yet the command is still turned away with the busy text. Clients
        // can tell the two states apart by the Locked status, not by the rejection.
        EXPECT_EQ(h.next_signal(), StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::CherryPick)}));
    }
}

// A lockdown entered while an operation runs outlasts it: neither the operation's later
// statuses nor its completion's Idle replace Locked.
TEST(Lockdown, EnteredWhileAnOperationRunsIsNotOverwritten) {
    Harness h;
    auto gate = std::make_shared<Gate>();
    // The late Busy is sent only after the gate opens, when the lockdown is already in place, so
    // it tests that the forwarding respects Locked.
    h.script([gate](ops::RunnerSetup& setup) -> sc::Result<ops::RunOutcome> {
        gate->wait();
        (void)setup.status_sender.try_send(sc::processor_status::Busy{
            setup.metadata, sc::OperationProgress{sc::progress_step::Message{"late"}, 1, 2}});
        return ops::RunOutcome::Completed;
    });
    h.start_processor();
    h.command(cherry_pick());
    // Reading the Busy first makes sure the operation is under way before the panic is sent, and
    // leaves Locked as the next signal.
    h.signals_until<sig::ProcessorStatus>();  // Busy
    h.control(pcs::EnterPanicState{"panic while running"});
    const sc::ProcessorStatus locked = sc::processor_status::Locked{sc::BackendError::panic("panic while running")};
    EXPECT_EQ(h.next_signal(), StateSignal(sig::ProcessorStatus{locked}));
    // The unmuting belongs to entering the lockdown and does not wait for the operation, which is
    // still held at the gate here.
    EXPECT_FALSE(h.watcher_muted());

    gate->open();
    // RepoState still arrives, because the operation itself completed normally. It is missing only
    // where the operation's own failure caused the lockdown.
    auto signals = h.signals_until<sig::RepoState>();
    EXPECT_EQ(std::count_if(signals.begin(), signals.end(), is_processor_status), 0)
        << "a status of the operation was published over Locked";
    EXPECT_EQ(h.status(), locked);
    // The operation's end is still recorded.
    ASSERT_TRUE(h.report());
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Success{}));
    h.command(fetch());
    // No operation is active any more, so this rejection comes from the lockdown alone.
    EXPECT_EQ(h.next_signal(), StateSignal(sig::BackendEvent{rejection_of(sc::OperationType::FetchFromRemote)}));
}

// ---- other control signals ------------------------------------------------------------------

TEST(ControlSignals, WithoutAnOperationContinueAndCancelAreLoggedAndDropped) {
    ScopedProcessorLog log;
    Harness h;
    h.start_processor();
    h.control(pcs::ContinuePausedOperation{"CherryPick-x", sc::user_action::Abort{}});
    h.control(pcs::CancelActiveOperation{"CherryPick-x"});
    // Neither signal produces anything to read, so the test needs the sync to know that both were
    // handled before it looks at the log.
    h.sync();
    EXPECT_TRUE(log.contains("warning Received ContinuePausedOperation but no active operation. op_key: CherryPick-x"));
    EXPECT_TRUE(log.contains("warning Received CancelActiveOperation but no active operation. op_key: CherryPick-x"));
    EXPECT_FALSE(h.watcher_muted());
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
}

TEST(ControlSignals, AClosedStateChannelIsLoggedAndTheLoopGoesOn) {
    ScopedProcessorLog log;
    Harness h;
    // Closed before the start, so every send of this run fails, from the status forward to the
    // final RepoState.
    h.close_state_channel();
    h.start_processor();
    h.control(pcs::BroadcastAppRepoStatus{sc::app_repo_status::Ready{}});
    h.command(cherry_pick());
    // RepoState is the last of the three sends, made after the report and Idle are stored. Once
    // its error is logged, the checks below need no waiting of their own.
    ASSERT_TRUE(eventually([&] { return log.contains("error Failed to send RepoState signal: channel closed"); }));
    EXPECT_TRUE(log.contains("error Failed to send BroadcastAppRepoStatus signal: channel closed"));
    EXPECT_TRUE(log.contains("error Failed to send ProcessorStatus signal: channel closed"));
    // The status slot and the report are filled even though no signal could be delivered; they do
    // not depend on the state channel.
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
    ASSERT_TRUE(h.report());
    h.control(pcs::ShutdownRequest{});
    ASSERT_TRUE(h.processor_ended());
}
