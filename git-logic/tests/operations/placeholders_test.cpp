/*
 * Drives the merge, rebase, reset, continue-external and squash commands through the operation
 * runner and checks how each run ends, what it logs and that the repository stays as it was. Most
 * tests go through run_command, which spawns the operation on the harness's repository, joins it
 * and hands back the outcome, the operation key and the captured log lines. Expected lines are
 * built from that key and compared in order, so a change to the runner's wording or sequence of
 * log lines shows up here. Repository state is compared through repository_snapshot, taken before
 * and after a run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/bindings.hpp"
#include "runner_test_support.hpp"

using namespace runner_test;
namespace rc = shared_contracts::repository_command;

namespace {

// Everything of a repository a placeholder must leave alone.
std::string repository_snapshot(const test_support::TempRepo& repo) {
    // The index is read before git status runs, because status may refresh stat data and rewrite
    // the file; this way the bytes are the ones the command left behind.
    std::ifstream index(repo.git_dir() / "index", std::ios::binary);
    std::stringstream bytes;
    bytes << index.rdbuf();
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           repo.git({"symbolic-ref", "-q", "HEAD"}) + "\n" + repo.git({"status", "--porcelain=v2", "--untracked-files=all"}) +
           "\n" + bytes.str();
}

// The key is kept beside the lines because the runner puts it in its messages, so expected lines
// cannot be written without it.
struct PlaceholderRun {
    Result<RunOutcome> result;
    std::string op_key;
    std::vector<std::string> lines;
};

// With cancel_first the cancellation is already pending when the task is spawned, so the outcome
// does not depend on timing.
PlaceholderRun run_command(Harness& h, sc::RepositoryCommand command, std::vector<spdlog::logger*> loggers = {},
                           bool cancel_first = false) {
    loggers.push_back(&runner_logger());
    ScopedLogCapture log(loggers);
    // The type has to be read here, before the command is moved into spawn_operation, and the
    // metadata has to be in place before setup() is called.
    h.metadata = make_operation_metadata(sc::operation_type_of(command));
    if (cancel_first) h.cancel();
    auto setup = h.setup();
    setup.commit_cache = git_logic::history::make_commit_cache();
    auto task = spawn_operation(std::move(command), std::move(setup));
    auto joined = task.join();
    EXPECT_TRUE(joined.has_value());
    // If the join gave nothing, the EXPECT above has already failed the test, and Completed merely
    // fills the result so that the function can return. The lines are read after the join, when
    // the run has logged everything.
    return {joined ? std::move(*joined) : Result<RunOutcome>(RunOutcome::Completed), h.metadata.op_key, log->lines()};
}

// The runner's lines for a run that gets through prepare; what an operation logs while preparing
// belongs between the two.
std::vector<std::string> runner_lines(const std::string& key) {
    return {"info [" + key + "] OperationRunner starting", "info [" + key + "] Preparation successful, starting execute loop"};
}

}  // namespace

// Merge, rebase, reset and continue-external run end to end and fail with their own text;
// branches that do not exist are never looked up, and nothing in the repository changes.
TEST(Placeholders, EndWithTheirNotImplementedTextAndChangeNothing) {
    struct Case {
        sc::RepositoryCommand command;
        const char* text;
        std::vector<std::string> own_lines;  // the operation's own lines
    };
    const sc::BranchRef missing("refs/heads/does-not-exist");
    const sc::BranchRef main_ref("refs/heads/main");
    std::vector<Case> cases{
        {rc::MergeBranch{{missing, main_ref}}, "Branch merging is not yet implemented", {}},
        {rc::RebaseBranch{{main_ref, missing}}, "Branch rebasing is not yet implemented", {}},
        {rc::ResetBranchToRef{{missing, "no-such-ref"}}, "Branch reset is not yet implemented", {}},
        {rc::ContinueExternalOperation{}, "Continue operation is not yet implemented",
         {"debug Continue-external: Preparing plan"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        Harness h;
        h.repo.commit_file("a.txt", "one\n", "first");
        // An untracked file gives the status part of the snapshot something to lose, so a reset or
        // checkout that cleaned the working tree would be noticed.
        h.repo.write_file("dirty.txt", "untracked\n");
        const auto before = repository_snapshot(h.repo);
        // The continue-external logger is captured in every case, so the other three also prove
        // that they write nothing to it.
        auto run = run_command(h, c.command, {&operation_logger(kContinueExternalLogTarget)});
        EXPECT_EQ(run.result, Result<RunOutcome>(std::unexpected(sc::BackendError::generic(c.text))));
        auto expected = runner_lines(run.op_key);
        // Own lines go in after the first runner line because they are logged during prepare.
        // Continue-external thus expects three lines: starting, preparing plan, preparation
        // successful.
        expected.insert(expected.begin() + 1, c.own_lines.begin(), c.own_lines.end());
        EXPECT_EQ(run.lines, expected);
        EXPECT_EQ(repository_snapshot(h.repo), before);
        EXPECT_TRUE(h.drain_statuses().empty());
    }
}

// Squash's prepare loads the commits it names: a missing source is left out, a missing target
// fails before execute.
TEST(Placeholders, SquashPreparesItsPlanThenFails) {
    // Forty hex digits parse as a valid object id, so the failure comes from loading the commit
    // and not from reading the id.
    const std::string absent(40, 'e');
    auto id = [](const std::string& hex) { return sc::ObjectId::from_hex(hex).value(); };
    struct Case {
        std::vector<int> sources;  // 0, 1, 2: the commits made below; -1: an id naming nothing
        int target;
        bool target_found;
        std::size_t loaded;
    };
    // In the first case three sources are named and one does not exist, so the log speaks of 3
    // commits at first and of 2 in the finished plan. The second shows that an empty source list
    // is accepted. In the third the loaded count is not used, since no plan is reached.
    for (const auto& c : std::vector<Case>{{{0, -1, 1}, 2, true, 2}, {{}, 2, true, 0}, {{0}, -1, false, 0}}) {
        SCOPED_TRACE(std::to_string(c.sources.size()) + " sources");
        Harness h;
        const std::vector<std::string> commits{h.repo.commit_file("a.txt", "1\n", "one"),
                                               h.repo.commit_file("a.txt", "2\n", "two"),
                                               h.repo.commit_file("a.txt", "3\n", "three")};
        auto hex = [&](int i) { return i < 0 ? absent : commits[i]; };
        const auto before = repository_snapshot(h.repo);
        std::vector<sc::ObjectId> sources;
        for (int s : c.sources) sources.push_back(id(hex(s)));
        const std::string target = hex(c.target);
        auto run = run_command(h, rc::SquashCommits{{sources, id(target), {"squashed", std::nullopt}}},
                               {&operation_logger(kSquashCommitsLogTarget)});
        const std::string error =
            c.target_found ? "Commit squashing is not yet implemented" : "Failed to load target commit " + target;
        EXPECT_EQ(run.result, Result<RunOutcome>(std::unexpected(sc::BackendError::generic(error))));
        const std::string n = std::to_string(c.sources.size());
        std::vector<std::string> expected{
            "info [" + run.op_key + "] OperationRunner starting",
            "debug Squash-commits: Preparing plan to squash " + n + " commits into " + target,
            "info Squash-commits: Loading " + n + " source commits",
            "info Squash-commits: Loading target commit",
        };
        // With a missing target the run stops after the four lines above, without the runner's
        // line about successful preparation.
        if (c.target_found) {
            expected.push_back("info Squash-commits: Plan prepared with " + std::to_string(c.loaded) + " source commits");
            expected.push_back("info [" + run.op_key + "] Preparation successful, starting execute loop");
        }
        EXPECT_EQ(run.lines, expected);
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}

// On a path that holds no repository the prepare job fails with Git before any step runs.
TEST(Placeholders, PathWithoutRepositoryFailsInPrepare) {
    test_support::TempDir empty;
    Harness h;
    h.metadata = make_operation_metadata(sc::OperationType::MergeBranch);
    ScopedLogCapture log;
    auto setup = h.setup();
    // The path is replaced after setup(), so the run opens the empty folder and not the harness's
    // own repository.
    setup.repo_path = empty.path().string();
    auto result = spawn_operation(rc::MergeBranch{{sc::BranchRef("refs/heads/a"), sc::BranchRef("refs/heads/b")}},
                                  std::move(setup))
                      .join()
                      .value();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sc::BackendError::Git>());
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the start of the line is compared, since the rest is the error's own detail.
    EXPECT_EQ(lines[1].rfind("error [" + h.metadata.op_key + "] Failed to open repository: ", 0), 0u);
}

// A cancellation that reaches the run before its execute pass cancels even reset, whose
// metadata says it cannot be cancelled.
TEST(Placeholders, CancelledBeforeExecuteEvenWhenNotCancellable) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    auto run = run_command(h, rc::ResetBranchToRef{{sc::BranchRef("refs/heads/main"), "HEAD~1"}}, {}, true);
    // Guards the premise of the test: if reset became cancellable, the outcome below would no
    // longer show that the flag is passed over.
    EXPECT_FALSE(h.metadata.is_cancellable);
    EXPECT_EQ(run.result, RunOutcome::Cancelled);
    // Two lines precede the request although it was made before the spawn: the runner acts on it
    // after prepare, not at the start.
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[2], "info [" + run.op_key + "] Cancellation requested");
    EXPECT_EQ(run.lines[3], "info [" + run.op_key + "] Operation was cancelled before execution after 0.00ms");
}
