// The command processor driving the real OperationRunner: pauses, continue and cancel
// requests, shut-down while paused, a real operation on a temporary repository, and a seeded
// stress run of random interleavings.
#include <gtest/gtest.h>

#include <random>

#include "processor_test_support.hpp"

using namespace processor_test;

namespace {

std::shared_ptr<Behaviour> behaviour(std::vector<Pass> passes) {
    auto b = std::make_shared<Behaviour>();
    b->passes = std::move(passes);
    return b;
}

// Every operation started gets the next behaviour of the list.
struct Behaviours {
    std::mutex mutex;
    std::vector<std::shared_ptr<Behaviour>> made;
    std::function<std::shared_ptr<Behaviour>(std::size_t)> make;

    void install(Harness& h) {
        h.use_real_runner([this](const sc::OperationMetadata&) {
            std::lock_guard lock(mutex);
            made.push_back(make(made.size()));
            return made.back();
        });
    }
    std::shared_ptr<Behaviour> at(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < made.size() ? made[i] : nullptr;
    }
};

// Starts the processor; every operation pauses once, then completes.
void start_pausing_operations(Harness& h, Behaviours& ops_made) {
    ops_made.make = [](std::size_t) { return behaviour({Pass::Pause, Pass::Complete}); };
    ops_made.install(h);
    h.start_processor();
}

std::string paused_key(Harness& h) {
    const auto s = h.status();
    const auto* p = std::get_if<sc::processor_status::Paused>(&s);
    return p ? p->metadata.op_key : std::string();
}

}  // namespace

// A pause publishes its conflict and unmutes the watcher; a continue mutes it again and
// reaches the operation as the next pass's pending action; the end clears the conflict.
TEST(ProcessorWithRunner, ContinueReachesThePausedOperation) {
    Harness h;
    Behaviours ops_made;
    start_pausing_operations(h, ops_made);
    h.command(cherry_pick());
    ASSERT_TRUE(h.wait_paused());
    EXPECT_TRUE(eventually([&] { return !h.watcher_muted(); }));
    EXPECT_TRUE(h.conflict_cached());

    const std::string key = paused_key(h);
    h.control(pcs::ContinuePausedOperation{key, discard_while_paused({"a.txt"})});
    h.signals_until<sig::RepoState>();
    auto seen = ops_made.at(0)->actions();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::optional<sc::UserAction>(discard_while_paused({"a.txt"})));
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Success{}));
    EXPECT_FALSE(h.conflict_cached());
    EXPECT_FALSE(h.watcher_muted());
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
}

TEST(ProcessorWithRunner, APauseWithChangedFilesSendsRepoStateBeforeItsStatus) {
    for (bool files_changed : {false, true}) {
        SCOPED_TRACE(files_changed);
        Harness h;
        Behaviours ops_made;
        ops_made.make = [&](std::size_t) { return behaviour({files_changed ? Pass::PauseFilesChanged : Pass::Pause}); };
        ops_made.install(h);
        h.start_processor();
        h.command(cherry_pick());
        auto signals = h.signals_until<sig::ProcessorStatus>();  // Busy
        signals = h.signals_until<sig::ProcessorStatus>();        // the pause
        ASSERT_TRUE(std::holds_alternative<sc::processor_status::Paused>(status_of(signals.back())));
        if (files_changed) {
            ASSERT_EQ(signals.size(), 2u);
            EXPECT_EQ(signals[0], StateSignal(sig::RepoState{}));
        } else {
            EXPECT_EQ(signals.size(), 1u);
        }
        h.control(pcs::CancelActiveOperation{paused_key(h)});
        h.signals_until<sig::RepoState>();
        EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Cancelled{}));
    }
}

// A continue is forwarded once per pause; a double one, one for another operation, and one
// that arrives while the operation runs are dropped.
TEST(ProcessorWithRunner, DoubleAndStaleContinuesAreDropped) {
    ScopedProcessorLog log;
    Harness h;
    Behaviours ops_made;
    auto resumed = std::make_shared<Gate>();
    auto pause_again = std::make_shared<Gate>();
    ops_made.make = [&](std::size_t i) {
        auto b = behaviour(i == 0 ? std::vector<Pass>{Pass::Pause, Pass::Pause, Pass::Complete}
                                  : std::vector<Pass>{Pass::Pause});
        if (i == 0)
            b->on_pass = [resumed, pause_again](const ops::ExecutionContext& ctx, std::size_t pass) {
                if (pass != 1) return;
                resumed->wait();
                (void)ctx.status_sender.try_send(sc::processor_status::Busy{
                    ctx.metadata, sc::OperationProgress{sc::progress_step::Message{"working"}, 1, 2}});
                pause_again->wait();
            };
        return b;
    };
    ops_made.install(h);
    h.start_processor();
    h.command(cherry_pick());
    ASSERT_TRUE(h.wait_paused());
    const std::string key = paused_key(h);

    h.control(pcs::ContinuePausedOperation{key, discard_while_paused({"first"})});
    h.control(pcs::ContinuePausedOperation{key, discard_while_paused({})});  // double click
    h.control(pcs::ContinuePausedOperation{"CherryPick-someoneelse", discard_while_paused({})});
    h.sync();
    EXPECT_EQ(log.count("warning Dropped ContinuePausedOperation for op " + key + ": this pause was already answered"), 1u);
    EXPECT_EQ(log.count("warning Dropped ContinuePausedOperation for op CherryPick-someoneelse: the active operation is " + key), 1u);
    EXPECT_TRUE(h.watcher_muted());

    // The operation runs again (and says so): a continue now finds it not paused.
    resumed->open();
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<sc::processor_status::Busy>(h.status()); }));
    h.control(pcs::ContinuePausedOperation{key, discard_while_paused({})});
    h.sync();
    EXPECT_EQ(log.count("warning Dropped ContinuePausedOperation for op " + key + ": the operation is not paused"), 1u);

    // The second pause gets its own answer.
    pause_again->open();
    ASSERT_TRUE(h.wait_paused());
    h.control(pcs::ContinuePausedOperation{key, discard_while_paused({"second"})});
    h.signals_until<sig::RepoState>();

    auto seen = ops_made.at(0)->actions();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_EQ(seen[1], std::optional<sc::UserAction>(discard_while_paused({"first"})));
    EXPECT_EQ(seen[2], std::optional<sc::UserAction>(discard_while_paused({"second"})));

    // A late continue for the finished operation never reaches the next one.
    h.command(cherry_pick());
    ASSERT_TRUE(eventually([&] { return !paused_key(h).empty() && paused_key(h) != key; }));
    h.control(pcs::ContinuePausedOperation{key, discard_while_paused({})});
    h.control(pcs::CancelActiveOperation{key});
    h.sync();
    EXPECT_TRUE(std::holds_alternative<sc::processor_status::Paused>(h.status()));
    EXPECT_EQ(ops_made.at(1)->actions().size(), 1u);
    h.control(pcs::CancelActiveOperation{paused_key(h)});
    h.signals_until<sig::RepoState>();
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Cancelled{}));
    EXPECT_EQ(ops_made.at(1)->actions().size(), 1u);
}

TEST(ProcessorWithRunner, CancelTakesTheOperationsKeyOrTheEmptyShutdownKeyAndWorksOnce) {
    ScopedProcessorLog log;
    Harness h;
    Behaviours ops_made;
    start_pausing_operations(h, ops_made);

    // Wrong key: dropped; the operation stays paused.
    h.command(cherry_pick());
    ASSERT_TRUE(h.wait_paused());
    const std::string key = paused_key(h);
    h.control(pcs::CancelActiveOperation{"CherryPick-other"});
    h.sync();
    EXPECT_EQ(paused_key(h), key);
    EXPECT_TRUE(log.contains("warning Dropped CancelActiveOperation for op CherryPick-other: the active operation is " + key));

    // The right key cancels; a second cancel and a continue after it change nothing.
    h.control(pcs::CancelActiveOperation{key});
    h.control(pcs::CancelActiveOperation{key});
    h.control(pcs::ContinuePausedOperation{key, sc::user_action::Abort{}});
    h.signals_until<sig::RepoState>();
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Cancelled{}));
    EXPECT_EQ(ops_made.at(0)->actions().size(), 1u);
    EXPECT_EQ(log.count("info Sending cancellation signal to active operation for op: " + key), 1u);
    EXPECT_EQ(log.count("warning Received CancelActiveOperation but no active operation. op_key: " + key), 1u);

    // The empty key (the repository context's shut-down) cancels whatever is paused.
    h.command(cherry_pick());
    ASSERT_TRUE(eventually([&] { return !paused_key(h).empty() && paused_key(h) != key; }));
    h.control(pcs::CancelActiveOperation{""});
    h.signals_until<sig::RepoState>();
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Cancelled{}));
}

// A paused run waits for the user with no stop token; shutting down must not wait for it.
TEST(ProcessorWithRunner, ShutdownWhilePausedDoesNotHang) {
    enum class How { ShutdownRequestOnly, ChannelsClosed, TaskHandleDropped };
    for (How how : {How::ShutdownRequestOnly, How::ChannelsClosed, How::TaskHandleDropped}) {
        SCOPED_TRACE(static_cast<int>(how));
        Harness h;
        Behaviours ops_made;
        start_pausing_operations(h, ops_made);
        h.command(cherry_pick());
        ASSERT_TRUE(h.wait_paused());
        switch (how) {
            case How::ShutdownRequestOnly: h.control(pcs::ShutdownRequest{}); break;
            case How::ChannelsClosed: h.senders() = {}; break;
            case How::TaskHandleDropped: h.task() = ProcessorTask{}; break;
        }
        if (how == How::TaskHandleDropped) {
            // Dropping the handle stopped the loop and joined the run, which ended at its pause.
            EXPECT_FALSE(h.task().valid());
        } else {
            ASSERT_TRUE(h.processor_ended());
            ASSERT_TRUE(h.report());
            EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Cancelled{}));
        }
        EXPECT_EQ(ops_made.at(0)->passes_run.load(), 1);
    }
}

// A real operation through the real runner on a temporary repository.
TEST(ProcessorWithRunner, RunsARealOperationToItsReport) {
    Harness h;
    const std::string head = h.repo().commit_file("a.txt", "one\n", "first");
    h.use_production_starter();
    h.start_processor();
    h.command(rc::MergeBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/main")}});
    auto signals = h.signals_until<sig::RepoState>();
    ASSERT_TRUE(h.report());
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Failure{
                                      sc::BackendError::generic("Branch merging is not yet implemented")}));
    EXPECT_EQ(h.report()->metadata.context, sc::OperationType::MergeBranch);
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
    EXPECT_EQ(h.repo().head(), head);
}

// A bound operation from command to report: the commit is on the branch as git sees it.
TEST(ProcessorWithRunner, StageAndCommitRunsFromCommandToReport) {
    Harness h;
    const std::string before = h.repo().commit_file("a.txt", "one\n", "first");
    h.repo().write_file("a.txt", "two\n");
    h.use_production_starter();
    h.start_processor();
    sc::FileModificationIntent intent{"a.txt", std::nullopt,
                                      sc::modification_action::AddOrUpdate{sc::content_source::FromWorkspace{}}};
    h.command(rc::StageAndCommit{sc::StageAndCommitArgs{sc::CommitMessage{"second", std::nullopt}, {intent}}});
    h.signals_until<sig::RepoState>();
    ASSERT_TRUE(h.report());
    EXPECT_EQ(h.report()->report, sc::CompletionReport(sc::completion_report::Success{}));
    EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
    EXPECT_EQ(h.repo().git({"log", "-1", "--format=%s"}), "second");
    EXPECT_EQ(h.repo().rev_parse("HEAD~1"), before);
    EXPECT_EQ(h.repo().git({"show", "HEAD:a.txt"}), "two");
    EXPECT_FALSE(h.watcher_muted());
}

// Random interleavings of commands, continues (right, double and stale), cancels and shut-down
// with operations that pause, complete and fail: once every operation has ended the status is
// Idle, nothing is muted or cached, and no action ever reached an operation it was not meant for.
TEST(ProcessorWithRunner, SeededStressEndsIdle) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        Harness h;
        Behaviours ops_made;
        std::mutex rng_mutex;
        std::mt19937_64 op_rng(seed * 7919);
        ops_made.make = [&](std::size_t) {
            std::lock_guard lock(rng_mutex);
            std::vector<Pass> passes;
            const int n = std::uniform_int_distribution<int>(1, 4)(op_rng);
            for (int i = 0; i + 1 < n; ++i) passes.push_back(Pass::Pause);
            passes.push_back(std::uniform_int_distribution<int>(0, 3)(op_rng) == 0 ? Pass::Fail : Pass::Complete);
            return behaviour(std::move(passes));
        };
        ops_made.install(h);

        // Every action names the operation it was meant for.
        std::vector<std::string> old_keys;
        std::size_t reports = 0;
        auto count_reports = [&] {
            for (const auto& s : h.queued_signals()) reports += std::holds_alternative<sig::RepoState>(s) ? 1 : 0;
        };
        h.start_processor();
        for (int step = 0; step < 120; ++step) {
            const int what = std::uniform_int_distribution<int>(0, 9)(rng);
            const std::string paused = paused_key(h);
            const auto shown = h.shown_key();
            if (shown && (old_keys.empty() || old_keys.back() != *shown)) old_keys.push_back(*shown);
            switch (what) {
                case 0: case 1: case 2: h.command(cherry_pick()); break;
                case 3: case 4:
                    if (!paused.empty()) h.control(pcs::ContinuePausedOperation{paused, discard_while_paused({paused})});
                    break;
                case 5:
                    if (!paused.empty()) {
                        h.control(pcs::ContinuePausedOperation{paused, discard_while_paused({paused})});
                        h.control(pcs::ContinuePausedOperation{paused, discard_while_paused({paused})});
                    }
                    break;
                case 6:
                    if (!old_keys.empty()) {
                        const auto& k = old_keys[std::uniform_int_distribution<std::size_t>(0, old_keys.size() - 1)(rng)];
                        h.control(pcs::ContinuePausedOperation{k, discard_while_paused({k})});
                    }
                    break;
                case 7:
                    if (shown && std::uniform_int_distribution<int>(0, 2)(rng) == 0) h.control(pcs::CancelActiveOperation{*shown});
                    break;
                case 8:
                    if (!old_keys.empty()) h.control(pcs::CancelActiveOperation{old_keys.front()});
                    break;
                default:
                    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
            }
            count_reports();
        }

        // Answer every pause until every operation has ended.
        const bool settled = eventually([&] {
            count_reports();
            const std::string paused = paused_key(h);
            if (!paused.empty())
                (void)h.senders().control.try_send(pcs::ContinuePausedOperation{paused, discard_while_paused({paused})});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return reports == h.started_count() && h.status() == sc::ProcessorStatus(sc::processor_status::Idle{});
        });
        ASSERT_TRUE(settled) << "reports " << reports << " of " << h.started_count();

        for (std::size_t i = 0; i < h.started_count(); ++i) {
            const auto op = ops_made.at(i);
            ASSERT_TRUE(op);
            const std::string key = h.started()[i].metadata.op_key;
            for (const auto& action : op->actions()) {
                if (!action) continue;
                const auto* d = std::get_if<sc::user_action::DiscardWhilePaused>(&*action);
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(d->paths, std::vector<std::string>{key}) << "an action reached the wrong operation";
            }
        }

        // A command still queued may start another operation; the shut-down ends it.
        h.control(pcs::ShutdownRequest{});
        ASSERT_TRUE(h.processor_ended());
        count_reports();
        EXPECT_EQ(reports, h.started_count());
        EXPECT_EQ(h.status(), sc::ProcessorStatus(sc::processor_status::Idle{}));
        EXPECT_FALSE(h.watcher_muted());
        EXPECT_FALSE(h.conflict_cached());
    }
}
