/*
 * Checks how failures inside the runner's jobs reach the caller. An exception becomes a Terminal
 * error, an error returned by the operation passes through as it is, and a repository that cannot
 * be opened gives a Git error plus a log line. Opening comes before the operation's own code in
 * the prepare job and again in each execute job, so the repository can fail at either point. The
 * last test looks at what a job is given and that it lets go of it when it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "git_logic/repository/open_repository.hpp"
#include "runner_test_support.hpp"

using namespace runner_test;

namespace {
using Outcome = ExecutionOutcome<ActionState>;
}

// A job that throws ends the run with Terminal: the job's name, then the failure naming the
// job by its number and quoting the message.
TEST(RunnerFailures, ThrowingJobBecomesTerminalWithItsText) {
    // One way to throw, and the phase in which it happens.
    struct Case {
        const char* name;
        bool in_prepare;
        std::function<void()> thrower;
        // A pattern because the task number differs from run to run; the rest of the text is
        // fixed.
        std::string pattern;  // regex of the Terminal text
    };
    // The text is quoted with inner quotes escaped: say "no" arrives as say \"no\". The thrown
    // string shows that a message need not come from a std::exception, and the thrown int has no
    // text, so its error ends after "panicked".
    std::vector<Case> cases{
        {"prepare throws a std::exception", true, [] { throw std::runtime_error("plan exploded"); },
         R"(Prepare task panicked: task [0-9]+ panicked with message "plan exploded")"},
        {"execute throws a std::exception", false, [] { throw std::logic_error("index out of range: 3"); },
         R"(Execute task panicked: task [0-9]+ panicked with message "index out of range: 3")"},
        {"execute throws a text with quotes", false, [] { throw std::string("say \"no\""); },
         R"(Execute task panicked: task [0-9]+ panicked with message "say \\"no\\"")"},
        {"execute throws something without a text", false, [] { throw 42; },
         R"(Execute task panicked: task [0-9]+ panicked)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        Harness h;
        auto s = std::make_shared<Script<ActionState>>();
        if (c.in_prepare) {
            // Throws on the job; the return after it only satisfies the signature and is never
            // reached.
            s->on_prepare = [t = c.thrower](const ExecutionContext&) -> Result<int> {
                t();
                return 0;
            };
        }
        // Set in both phases. When prepare throws, the run ends before this pass, and the "Prepare
        // task" prefix in the pattern proves which one threw.
        s->passes = {[t = c.thrower](const ExecutionContext&, ActionState) -> Result<Outcome> {
            t();
            return execution_outcome::Completed{};
        }};
        auto result = h.run(s);
        ASSERT_FALSE(result);
        const auto* terminal = result.error().get_if<sc::BackendError::Terminal>();
        // An assertion, because the text is read through this pointer next.
        ASSERT_NE(terminal, nullptr) << result.error().debug();
        // regex_match has to cover the whole text, so anything added before or after the expected
        // wording fails.
        EXPECT_TRUE(std::regex_match(terminal->text, std::regex(c.pattern))) << terminal->text;
        // No line of the runner follows the failure.
        const auto lines = log->lines();
        // A failing prepare leaves just the starting line; a failing execute pass also has the
        // line on successful preparation.
        EXPECT_EQ(lines.size(), c.in_prepare ? 1u : 2u);
        h.drain_statuses();
    }
}

// Errors the operation returns pass through unchanged, without a line of the runner.
TEST(RunnerFailures, OperationErrorsPassThroughUnchanged) {
    // Covers several variants, with a Terminal among them: a returned one must keep its text and
    // not get the "task panicked" wording that a thrown failure gets.
    const std::vector<sc::BackendError> errors{
        sc::BackendError::generic("Workspace is dirty. This operation requires a clean working directory."),
        sc::BackendError::git("reference 'refs/heads/x' not found; class=Reference (4); code=NotFound (-3)"),
        sc::BackendError::terminal("integrity check failed"),
        sc::BackendError(sc::BackendError::AuthenticationRequired{"https://example.com/r.git"}),
    };
    for (const auto& error : errors) {
        for (bool in_prepare : {true, false}) {
            SCOPED_TRACE(error.debug() + (in_prepare ? " in prepare" : " in execute"));
            ScopedLogCapture log;
            Harness h;
            auto s = std::make_shared<Script<ActionState>>();
            if (in_prepare) s->on_prepare = [error](const ExecutionContext&) -> Result<int> { return std::unexpected(error); };
            // The pass returns the same error as prepare would, so the result alone cannot tell
            // the phases apart; the number of execute calls and the log lines do.
            s->passes = {[error](const ExecutionContext&, ActionState) -> Result<Outcome> { return std::unexpected(error); }};
            EXPECT_EQ(h.run(s), Result<RunOutcome>(std::unexpected(error)));
            EXPECT_EQ(s->execute_calls.load(), in_prepare ? 0 : 1);
            std::vector<std::string> expected{info("OperationRunner starting")};
            if (!in_prepare) expected.push_back(info("Preparation successful, starting execute loop"));
            EXPECT_EQ(log->lines(), expected);
        }
    }
}

// A path that holds no repository: the job logs the open failure and ends with Git; the
// operation's own code never runs.
TEST(RunnerFailures, RepositoryThatCannotBeOpenedEndsWithGit) {
    test_support::TempDir empty;
    const std::string path = empty.path().string();
    // Asked from open_repository directly, so the test does not depend on libgit2's wording or on
    // the random folder name.
    const auto expected_text = git_logic::repository::open_repository(path).error().text();
    ASSERT_FALSE(expected_text.empty());

    ScopedLogCapture log;
    Harness h;
    // The setup is taken from the harness and pointed at the empty folder before the runner gets
    // it, which is why this test builds the runner itself instead of calling h.run.
    auto setup = h.setup();
    setup.repo_path = path;
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[](const ExecutionContext&, ActionState) -> Result<Outcome> { return execution_outcome::Completed{}; }};
    OperationRunner<ScriptedOperation<ActionState>> runner(std::move(setup));
    EXPECT_EQ(runner.run(ScriptedOperation<ActionState>{s}),
              Result<RunOutcome>(std::unexpected(sc::BackendError::git(expected_text))));
    EXPECT_EQ(s->prepare_calls.load(), 0);
    EXPECT_EQ(log->lines(), (std::vector<std::string>{info("OperationRunner starting"),
                                                      "error [" + std::string(kKey) +
                                                          "] Failed to open repository: " + expected_text}));
}

// The repository disappears between passes: the next execute job fails to open it.
TEST(RunnerFailures, RepositoryGoneBeforeAnExecutePass) {
    ScopedLogCapture log;
    Harness h;
    auto s = std::make_shared<Script<ActionState>>();
    s->passes = {[&h](const ExecutionContext&, ActionState st) -> Result<Outcome> {
                     // Removed while this pass is running on its own open repository. The pass
                     // still pauses normally, and the loss shows only when the next job opens the
                     // path again.
                     std::filesystem::remove_all(h.repo.path() / ".git");
                     return paused(std::move(st));
                 },
                 [](const ExecutionContext&, ActionState) -> Result<Outcome> { return execution_outcome::Completed{}; }};
    // Queued in advance so that the wait at the pause ends and a second pass is attempted at all.
    ASSERT_TRUE(h.action_tx.try_send(sc::user_action::CheckoutConflictToDisk{}));
    auto result = h.run(s);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<sc::BackendError::Git>()) << result.error().debug();
    // Stays at 1 because the second job fails at opening, before it reaches the script.
    EXPECT_EQ(s->execute_calls.load(), 1);
    // rfind with position 0 tests for a prefix; what follows is the library's own text and is left
    // open.
    EXPECT_EQ(log->lines().back().rfind("error [" + std::string(kKey) + "] Failed to open repository: ", 0), 0u);
}

// Each job gets its own copies: the context carries the runner's metadata and accounts, the
// flag is clear, and no copy outlives its job.
TEST(RunnerFailures, JobsWorkOnTheirOwnCopies) {
    Harness h;
    // Collects one count per job, in the order prepare, first pass, second pass.
    std::vector<long> flag_handles;
    auto s = std::make_shared<Script<ActionState>>();
    s->on_prepare = [&](const ExecutionContext& ctx) -> Result<int> {
        EXPECT_EQ(ctx.metadata, h.metadata);
        EXPECT_EQ(ctx.accounts, (std::vector<sc::AuthenticatedAccount>{{"github.com", "octo"}}));
        // A path can be read from the handle, so the job was given an opened repository.
        EXPECT_NE(git_repository_path(&ctx.repo), nullptr);
        flag_handles.push_back(ctx.cancel_flag.handle_count());
        return 0;
    };
    s->passes = {[&](const ExecutionContext& ctx, ActionState st) -> Result<Outcome> {
                     EXPECT_FALSE(ctx.cancel_flag.is_set());
                     flag_handles.push_back(ctx.cancel_flag.handle_count());
                     // Sent by the job through its own sender, so it has to arrive ahead of the
                     // Paused status that follows the pass.
                     EXPECT_TRUE(ctx.status_sender.try_send(sc::processor_status::Busy{ctx.metadata, std::nullopt}));
                     return paused(std::move(st));
                 },
                 [&](const ExecutionContext& ctx, ActionState) -> Result<Outcome> {
                     flag_handles.push_back(ctx.cancel_flag.handle_count());
                     return execution_outcome::Completed{};
                 }};
    // Any action would do to end the wait: the second pass ignores its state and completes, so
    // even Abort leads to Completed here.
    ASSERT_TRUE(h.action_tx.try_send(sc::user_action::Abort{}));
    EXPECT_EQ(h.run(s), RunOutcome::Completed);
    // The runner's own handle plus the running job's: never more.
    EXPECT_EQ(flag_handles, (std::vector<long>{2, 2, 2}));
    const auto statuses = h.drain_statuses();  // closed: no sender left anywhere
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<sc::processor_status::Busy>(statuses[0]));
    EXPECT_TRUE(std::holds_alternative<sc::processor_status::Paused>(statuses[1]));
}
