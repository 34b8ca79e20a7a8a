#include <gtest/gtest.h>

#include <thread>

#include "runner_test_support.hpp"

using namespace runner_test;

namespace {

using Outcome = ExecutionOutcome<ActionState>;
using Pass = Script<ActionState>::Pass;

Pass completes() {
    return [](const ExecutionContext&, ActionState) -> Result<Outcome> { return execution_outcome::Completed{}; };
}

VolatileConflict entry_of_another_operation() {
    return VolatileConflict{"ReorderCommits-OTHER", {record("old.txt")}, oid(1), oid(2)};
}

sc::user_action::DiscardWhilePaused discard(std::string path) { return {{std::move(path)}}; }

}  // namespace

// The published conflict is in the cache before the Paused status reaches the channel; the
// Paused status carries a copy of the metadata, no progress, the reason and the flag.
TEST(RunnerPause, PublishesTheConflictBeforeThePausedStatus) {
    ScopedLogCapture log;
    Harness h;
    h.conflict_cache->replace(entry_of_another_operation());
    std::optional<VolatileConflict> cache_when_paused;
    std::optional<sc::ProcessorStatus> paused_status;
    // A status forwarder stand-in: on the Paused status, look at the cache, then answer.
    std::jthread forwarder([&, rx = std::move(h.status_rx), tx = h.action_tx]() mutable {
        while (auto s = rx.recv()) {
            if (std::holds_alternative<sc::processor_status::Paused>(*s)) {
                cache_when_paused = h.conflict_cache->snapshot();
                paused_status = *s;
                ASSERT_TRUE(tx.try_send(sc::user_action::Abort{}));
            }
        }
    });
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[](const ExecutionContext&, ActionState st) -> Result<Outcome> {
                     st.progress = 5;
                     return paused_with_data(std::move(st), {record("a.txt"), record("b.txt")},
                                             in_mem_reason(0xaa, 0xbb), true);
                 },
                 [](const ExecutionContext&, ActionState) -> Result<Outcome> { return execution_outcome::Cancelled{}; }};
    h.action_tx.reset();  // the forwarder holds the only action sender
    EXPECT_EQ(h.run(s), RunOutcome::Cancelled);
    forwarder.join();

    ASSERT_TRUE(cache_when_paused.has_value());
    EXPECT_EQ(*cache_when_paused,
              (VolatileConflict{kKey, {record("a.txt"), record("b.txt")}, oid(0xaa), oid(0xbb)}));
    ASSERT_TRUE(paused_status.has_value());
    const auto& p = as_paused(*paused_status);
    EXPECT_EQ(p.metadata, h.metadata);
    EXPECT_EQ(p.progress, std::nullopt);
    EXPECT_EQ(p.reason, in_mem_reason(0xaa, 0xbb));
    EXPECT_TRUE(p.filesystem_changed);
    // The Abort reaches the next pass with the paused state's other fields unchanged.
    const auto seen = s->seen_passes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].pending_action, sc::UserAction(sc::user_action::Abort{}));
    EXPECT_EQ(seen[1].progress, 5);
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{info("OperationRunner starting"),
                                        info("Preparation successful, starting execute loop"),
                                        "debug [" + std::string(kKey) + "] Updated volatile conflict cache with conflict data",
                                        info("Received user action: Abort"),
                                        info("Operation was cancelled after 0.00ms")}));
    // The runner never empties the cache: the entry stays after the run.
    EXPECT_EQ(h.conflict_cache->snapshot()->op_key, kKey);
}

// Which pauses publish: only PausedWithConflictData with an in-memory reason; a second one
// replaces the first; Paused and the disk reason leave the cache as it is.
TEST(RunnerPause, PublicationTable) {
    struct Case {
        const char* name;
        std::vector<std::function<Outcome(ActionState)>> pauses;
        std::optional<VolatileConflict> expected_cache;
        std::vector<std::string> expected_warnings;
    };
    const VolatileConflict other = entry_of_another_operation();
    std::vector<Case> cases{
        {"disk reason with data: warning, cache untouched",
         {[](ActionState st) { return paused_with_data(std::move(st), {record("x")}, disk_reason(), true); }},
         other,
         {"warning [" + std::string(kKey) + "] Operation paused with unknown reason"}},
        {"plain Paused with an in-memory reason: cache untouched",
         {[](ActionState st) { return paused(std::move(st), in_mem_reason()); }},
         other,
         {}},
        {"two in-memory conflicts: the second replaces the first",
         {[](ActionState st) { return paused_with_data(std::move(st), {record("first")}, in_mem_reason(1, 2)); },
          [](ActionState st) { return paused_with_data(std::move(st), {record("second")}, in_mem_reason(3, 4)); }},
         VolatileConflict{kKey, {record("second")}, oid(3), oid(4)},
         {}},
        {"a later plain pause keeps the published entry",
         {[](ActionState st) { return paused_with_data(std::move(st), {record("kept")}, in_mem_reason(5, 6)); },
          [](ActionState st) { return paused(std::move(st), in_mem_reason(7, 8), true); }},
         VolatileConflict{kKey, {record("kept")}, oid(5), oid(6)},
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        Harness h;
        h.conflict_cache->replace(other);
        auto s = std::make_shared<Script<ActionState>>();
        for (auto& make : c.pauses) {
            s->passes.push_back([make](const ExecutionContext&, ActionState st) -> Result<Outcome> { return make(std::move(st)); });
        }
        s->passes.push_back(completes());
        for (std::size_t i = 0; i < c.pauses.size(); ++i) ASSERT_TRUE(h.action_tx.try_send(discard("p")));
        EXPECT_EQ(h.run(s), RunOutcome::Completed);
        EXPECT_EQ(h.conflict_cache->snapshot(), c.expected_cache);
        std::vector<std::string> warnings;
        for (const auto& l : log->lines())
            if (l.rfind("warning", 0) == 0) warnings.push_back(l);
        EXPECT_EQ(warnings, c.expected_warnings);
        const auto statuses = h.drain_statuses();
        ASSERT_EQ(statuses.size(), c.pauses.size());
    }
}

// Every kind of action resumes; each reaches the next pass exactly, in the order sent, one
// per pause; actions left over when the run ends are dropped with the channel.
TEST(RunnerPause, EachActionResumesInOrderOnePerPause) {
    sc::CommitMessage msg{"title", std::nullopt};
    std::vector<sc::UserAction> actions{
        sc::user_action::Abort{},
        sc::user_action::ContinueAfterInMemResolution{{}, msg},
        sc::user_action::CheckoutConflictToDisk{},
        sc::user_action::ContinueAfterInternalDiskResolution{{}, msg},
        sc::user_action::DiscardWhilePaused{{"a.txt", "b.txt"}},
    };
    ScopedLogCapture log;
    Harness h;
    auto s = std::make_shared<Script<ActionState>>();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        s->passes.push_back([i](const ExecutionContext&, ActionState st) -> Result<Outcome> {
            st.progress = static_cast<int>(i) + 1;
            return paused(std::move(st));
        });
    }
    s->passes.push_back(completes());
    // All five queued before the run, plus two more than there are pauses.
    for (const auto& a : actions) ASSERT_TRUE(h.action_tx.try_send(a));
    ASSERT_TRUE(h.action_tx.try_send(sc::user_action::Abort{}));
    ASSERT_TRUE(h.action_tx.try_send(sc::user_action::Abort{}));
    EXPECT_EQ(h.run(s), RunOutcome::Completed);
    const auto seen = s->seen_passes();
    ASSERT_EQ(seen.size(), actions.size() + 1);
    EXPECT_EQ(seen[0].pending_action, std::nullopt);
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(seen[i + 1].pending_action, actions[i]);
        EXPECT_EQ(seen[i + 1].progress, static_cast<int>(i) + 1);
    }
    EXPECT_TRUE(h.action_tx.is_closed());
    EXPECT_EQ(h.drain_statuses().size(), actions.size());
}

// States without a pending_action slot log the action and resume from the paused state.
TEST(RunnerPause, PlanOnlyStateDropsTheActionAfterLoggingIt) {
    ScopedLogCapture log;
    Harness h;
    h.metadata = {"SwitchBranch-TESTKEY0123456789abcde", sc::OperationType::SwitchBranch, false};
    auto s = std::make_shared<Script<PlanOnlyState>>();
    s->passes = {[](const ExecutionContext&, PlanOnlyState st) -> Result<ExecutionOutcome<PlanOnlyState>> {
                     st.progress = 9;
                     return paused(std::move(st), disk_reason(), true);
                 },
                 [](const ExecutionContext&, PlanOnlyState) -> Result<ExecutionOutcome<PlanOnlyState>> {
                     return execution_outcome::Completed{};
                 }};
    ASSERT_TRUE(h.action_tx.try_send(discard("gone.txt")));
    EXPECT_EQ(h.run(s), RunOutcome::Completed);
    const auto seen = s->seen_passes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].progress, 9);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "info [SwitchBranch-TESTKEY0123456789abcde] Received user action: "
                        "DiscardWhilePaused { paths: [\"gone.txt\"] }");
}

// The Paused status waits for room in a full channel instead of being dropped: the status
// forwarder only starts taking statuses once the runner has published the conflict, with
// the channel still full.
TEST(RunnerPause, PausedStatusWaitsForRoom) {
    ScopedLogCapture log;
    Harness h;
    for (std::size_t i = 0; i < kStatusChannelCapacity; ++i)
        ASSERT_TRUE(h.status_tx.try_send(sc::processor_status::Busy{h.metadata, std::nullopt}));
    auto [go_tx, go_rx] = cc::one_shot();
    log->set_hook([&go_tx](const std::string& line) {
        if (line.find("Updated volatile conflict cache") != std::string::npos) (void)std::move(go_tx).send();
    });
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[](const ExecutionContext& ctx, ActionState st) -> Result<Outcome> {
                     // An operation's own progress is offered without waiting and dropped.
                     EXPECT_EQ(ctx.status_sender.try_send(sc::processor_status::Busy{ctx.metadata, std::nullopt}).error(),
                               shared_contracts::concurrency::TrySendError::Full);
                     return paused_with_data(std::move(st), {record("c.txt")});
                 },
                 completes()};
    ASSERT_TRUE(h.action_tx.try_send(sc::user_action::Abort{}));
    std::vector<sc::ProcessorStatus> received;
    std::jthread forwarder([&, rx = std::move(h.status_rx), go = std::move(go_rx)]() mutable {
        ASSERT_TRUE(go.recv().has_value());
        while (auto st = rx.recv()) received.push_back(std::move(*st));
    });
    EXPECT_EQ(h.run(s), RunOutcome::Completed);
    forwarder.join();
    ASSERT_EQ(received.size(), kStatusChannelCapacity + 1);
    EXPECT_TRUE(std::holds_alternative<sc::processor_status::Paused>(received.back()));
    for (const auto& line : log->lines()) EXPECT_EQ(line.find("Failed to send paused status"), std::string::npos);
}

// A closed status channel: the failed announcement is logged and the wait still answers.
TEST(RunnerPause, ClosedStatusChannelIsLoggedAndTheWaitGoesOn) {
    ScopedLogCapture log;
    Harness h;
    h.status_rx.reset();
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[](const ExecutionContext&, ActionState st) -> Result<Outcome> { return paused(std::move(st)); },
                 completes()};
    ASSERT_TRUE(h.action_tx.try_send(sc::user_action::CheckoutConflictToDisk{}));
    EXPECT_EQ(h.run(s), RunOutcome::Completed);
    const auto lines = log->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "error [" + std::string(kKey) + "] Failed to send paused status: channel closed");
    EXPECT_EQ(lines[3], info("Received user action: CheckoutConflictToDisk"));
}

// While paused: a closed user-action channel leaves the cancel one-shot alone to end the wait,
// whatever the metadata says about cancelling.
TEST(RunnerPause, ClosedActionChannelWaitsForTheCancellation) {
    ScopedLogCapture log;
    Harness h;
    h.metadata.is_cancellable = false;
    h.action_tx.reset();
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[](const ExecutionContext&, ActionState st) -> Result<Outcome> { return paused(std::move(st)); },
                 completes()};
    std::jthread canceller([&, rx = std::move(h.status_rx), tx = std::move(h.cancel_tx)]() mutable {
        auto st = rx.recv();  // the Paused status: the runner is now waiting
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(std::move(tx).send());
    });
    EXPECT_EQ(h.run(s), RunOutcome::Cancelled);
    canceller.join();
    EXPECT_EQ(s->execute_calls.load(), 1);
    EXPECT_EQ(log->lines().back(), info("Operation cancelled while paused"));
}

// Both an action and a cancellation ready: the random start decides, and either way the
// run ends cancelled without a second pass.
TEST(RunnerPause, ActionAndCancellationBothReadyEitherMayBeTakenFirst) {
    int took_action = 0, took_cancel = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        ScopedLogCapture log;
        Harness h;
        h.seed = seed;
        auto s = std::make_shared<Script<ActionState>>();
        s->passes = {[&h](const ExecutionContext&, ActionState st) -> Result<Outcome> {
                         EXPECT_TRUE(h.action_tx.try_send(sc::user_action::Abort{}));
                         h.cancel();
                         return paused(std::move(st));
                     },
                     completes()};
        EXPECT_EQ(h.run(s), RunOutcome::Cancelled);
        EXPECT_EQ(s->execute_calls.load(), 1);
        const auto lines = log->lines();
        if (lines[2] == info("Received user action: Abort")) {
            ++took_action;
            EXPECT_EQ(lines[3], info("Cancellation requested"));
        } else {
            ++took_cancel;
            EXPECT_EQ(lines[2], info("Operation cancelled while paused"));
        }
    }
    EXPECT_GT(took_action, 0);
    EXPECT_GT(took_cancel, 0);
}
