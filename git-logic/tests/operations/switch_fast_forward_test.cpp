#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../worktree/writer/writer_hooks_test_support.hpp"
#include "git_logic/operations/fast_forward_branch.hpp"
#include "git_logic/operations/switch_branch.hpp"
#include "operation_run_support.hpp"
#include "test_support/process.hpp"

using namespace operation_run;
using write_ops_test::Twin;

namespace {

spdlog::logger* switch_log() { return &operation_logger(kSwitchBranchLogTarget); }
spdlog::logger* ff_log() { return &operation_logger(kFastForwardBranchLogTarget); }

sc::RepositoryCommand switch_to(std::string ref) { return rc::SwitchWorkspaceBranch{{sc::BranchRef(std::move(ref))}}; }
sc::RepositoryCommand fast_forward(std::string branch, std::string target) {
    return rc::FastForwardBranch{{sc::BranchRef(std::move(branch)), sc::BranchRef(std::move(target))}};
}

std::string branch_config(const test_support::TempRepo& repo) {
    return repo.git_result({"config", "--get-regexp", "^branch\\."}).out;
}

// main: a.txt; "other": a.txt changed, dir/b.txt added, c.txt removed; a remote "origin" whose
// tracking branches are origin/feature/a (a third commit) and origin/other.
std::string two_branches(const test_support::TempRepo& repo) {
    repo.commit_file("a.txt", "1\n", "one");
    repo.commit_file("c.txt", "c\n", "two");
    repo.branch("other");
    repo.checkout("other");
    repo.write_file("a.txt", "other\n");
    repo.write_file("dir/b.txt", "b\n");
    repo.remove_file("c.txt");
    const auto other = repo.commit_all("other");
    const auto feature = repo.commit_file("f.txt", "feature\n", "feature");
    repo.checkout("main");
    repo.git({"branch", "-D", "-q", "other"});
    repo.git({"branch", "other", other});
    repo.git({"remote", "add", "origin", "/nonexistent/origin.git"});
    repo.git({"update-ref", "refs/remotes/origin/feature/a", feature});
    repo.git({"update-ref", "refs/remotes/origin/other", feature});
    return other;
}

// A fast-forward of `branch` to `target` planned outside the runner, so that a test can change the
// repository between its plan and its execution.
struct DirectFastForward {
    git_logic::repository::RepositoryHandle handle;
    std::pair<cc::QueueSender<sc::ProcessorStatus>, cc::QueueReceiver<sc::ProcessorStatus>> channel =
        cc::bounded_queue<sc::ProcessorStatus>(kStatusChannelCapacity);
    git_logic::history::CommitCacheHandle cache = git_logic::history::make_commit_cache();
    sc::OperationMetadata md = make_operation_metadata(sc::OperationType::FastForwardBranch);
    std::vector<sc::AuthenticatedAccount> accounts;
    CancellationFlag flag;
    ExecutionContext ctx;
    Result<FastForwardBranchPlan> plan;

    DirectFastForward(const test_support::TempRepo& repo, const char* branch, const char* target)
        : handle(write_ops_test::open_repo(repo.path())),
          ctx{*handle, cache, channel.first, md, accounts, flag},
          plan(FastForwardBranchOperation{{sc::BranchRef(branch), sc::BranchRef(target)}}.prepare(ctx)) {}
    auto execute() {
        return FastForwardBranchOperation::execute(ctx, FastForwardBranchOperation::initial_state(std::move(*plan)));
    }
};

}  // namespace

// A local branch: files, index and HEAD as `git switch` leaves them.
TEST(SwitchBranch, LocalBranchEqualsGitSwitch) {
    Harness h;
    two_branches(h.repo);
    h.repo.write_file(".git/info/exclude", "*.log\n");
    h.repo.write_file("build.log", "ignored stays\n");
    Twin twin(h.repo);
    auto run = run_command(h, switch_to("refs/heads/other"), {switch_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"switch", "-q", "other"});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
    EXPECT_EQ(message_labels(run.statuses), (std::vector<std::string>{"Checking out files for branch 'other'",
                                                                       "Successfully switched to branch 'other'"}));
    EXPECT_TRUE(has_line(run.lines, "info Switch-branch: Successfully switched to branch 'BranchRef(\"refs/heads/other\")'"));
}

// Right after `cp -a` every file's stat data differ from the index's record. The switch's
// dirty check reads the files to know they are unchanged, and the index it writes keeps what it
// found, as git's switch refreshes the index: `git diff-files` lists nothing afterwards, neither
// the files the switch wrote nor the one it left (d/keep.txt).
TEST(SwitchBranch, AfterACopyTheIndexHoldsTheFilesFreshStatData) {
    Harness h;
    h.repo.commit_file("d/keep.txt", "keep\n", "keep");
    two_branches(h.repo);
    h.repo.git({"status", "--porcelain"});  // a settled index, as in a repository in use
    const auto folder = h.repo.path();
    const auto copy = folder.string() + ".copy";
    ASSERT_EQ(test_support::run_process({"cp", "-a", folder.string(), copy}).exit_code, 0);
    std::filesystem::remove_all(folder);
    std::filesystem::rename(copy, folder);
    ASSERT_NE(h.repo.git({"diff-files", "--name-only"}), "");
    Twin twin(h.repo);

    auto run = run_command(h, switch_to("refs/heads/other"), {switch_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"switch", "-q", "other"});
    EXPECT_EQ(twin.repo().git({"diff-files", "--name-only"}), "");
    EXPECT_EQ(h.repo.git({"diff-files", "--name-only"}), "");
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
}

// A remote-tracking branch without a local one: the local branch is created with its upstream,
// as git's own guess (`git switch feature/a`) does.
TEST(SwitchBranch, RemoteBranchCreatesTrackingBranchLikeGit) {
    Harness h;
    two_branches(h.repo);
    Twin twin(h.repo);
    auto run = run_command(h, switch_to("refs/remotes/origin/feature/a"), {switch_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"switch", "-q", "feature/a"});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
    EXPECT_EQ(branch_config(h.repo), branch_config(twin.repo()));
    EXPECT_NE(branch_config(h.repo), "");
    EXPECT_TRUE(has_line(run.lines, "info Created local tracking branch 'refs/heads/feature/a' from 'origin/feature/a'"));
    EXPECT_EQ(message_labels(run.statuses), (std::vector<std::string>{"Checking out files for branch 'origin/feature/a'",
                                                                       "Successfully switched to branch 'origin/feature/a'"}));
}

// A remote-tracking branch names its local branch and upstream through the fetch refspec of the
// remote it belongs to, mapped back: what git's own guess (`git switch <name>`) creates for the
// remote's branch <name>. Where the tracking reference belongs to no remote, or to two, git
// refuses to set up tracking (`git switch --track <ref>`), and so do we, with nothing changed.
// (git 2.39's `switch --track` itself cuts the name after refs/remotes/<first component>/, so it
// names team/x's topic "x/topic"; its guess and its documentation go through the refspec.)
TEST(SwitchBranch, RemoteBranchNamedThroughTheFetchRefspecLikeGit) {
    using Args = std::vector<std::string>;
    const std::vector<Args> spread = {
        {"remote", "add", "team/x", "/nonexistent/x.git"},
        {"remote", "add", "A", "/nonexistent/a.git"},
        {"config", "remote.A.fetch", "+refs/heads/*:refs/tracking/A/*"},
    };
    const std::vector<Args> nested = {
        {"remote", "add", "team", "/nonexistent/team.git"},
        {"remote", "add", "team/x", "/nonexistent/x.git"},
    };
    struct Case {
        const char* name;
        std::vector<Args> setup;
        std::string ref;
        std::string git_name;  // the branch `git switch <name>` makes; empty where git refuses
        std::string refusal;   // the start of git's fatal reason
    };
    const std::vector<Case> cases = {
        {"origin", {}, "refs/remotes/origin/o1", "o1", ""},
        {"a remote whose name has a slash", spread, "refs/remotes/team/x/topic", "topic", ""},
        {"a refspec outside refs/remotes", spread, "refs/tracking/A/a1/b", "a1/b", ""},
        {"team next to team/x, team's own branch", nested, "refs/remotes/team/t2", "t2", ""},
        {"team next to team/x: both map onto team/x's branch", nested, "refs/remotes/team/x/topic", "",
         "not tracking: ambiguous information for ref 'refs/remotes/team/x/topic'"},
        {"no remote maps onto it", {}, "refs/remotes/gone/g1", "",
         "cannot set up tracking information; starting point 'refs/remotes/gone/g1' is not a branch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        two_branches(h.repo);
        for (const auto& args : c.setup) h.repo.git(args);
        h.repo.git({"update-ref", c.ref, "refs/remotes/origin/feature/a"});
        const auto before = repository_view(h.repo);
        const auto config_before = h.repo.git({"config", "--list", "--local"});
        Twin twin(h.repo);
        auto run = run_command(h, switch_to(c.ref), {switch_log()});
        if (c.git_name.empty()) {
            const auto git = twin.repo().git_result({"switch", "--track", c.ref});
            ASSERT_NE(git.exit_code, 0);
            EXPECT_NE(git.err.find("fatal: " + c.refusal), std::string::npos) << git.err;
            ASSERT_FALSE(run.result);
            EXPECT_EQ(error_text(run.result.error()).rfind(c.refusal, 0), 0u) << error_text(run.result.error());
            EXPECT_EQ(repository_view(h.repo), before);
            EXPECT_EQ(h.repo.git({"config", "--list", "--local"}), config_before);
            continue;
        }
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
        twin.repo().git({"switch", "-q", c.git_name});
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_EQ(branch_config(h.repo), branch_config(twin.repo()));
        EXPECT_NE(branch_config(h.repo), "");
        // Switching again through the tracking reference finds the branch checked out.
        auto again = run_command(h, switch_to(c.ref), {switch_log()});
        EXPECT_EQ(again.result, Result<RunOutcome>(RunOutcome::Cancelled));
    }
}

// A remote-tracking branch whose local branch exists elsewhere checks out the local branch;
// neither moves.
TEST(SwitchBranch, RemoteBranchWithExistingLocalUsesTheLocalOne) {
    Harness h;
    const auto other = two_branches(h.repo);
    const auto remote = h.repo.rev_parse("refs/remotes/origin/other");
    Twin twin(h.repo);
    auto run = run_command(h, switch_to("refs/remotes/origin/other"), {switch_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"switch", "-q", "other"});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
    EXPECT_EQ(h.repo.rev_parse("refs/heads/other"), other);
    EXPECT_EQ(h.repo.rev_parse("refs/remotes/origin/other"), remote);
    EXPECT_TRUE(has_line(run.lines, "info Local branch 'refs/heads/other' already exists, using existing branch"));
}

// The branch already checked out, named locally or through a remote of the same short name,
// ends Cancelled with nothing changed.
TEST(SwitchBranch, CurrentBranchEndsCancelled) {
    Harness h;
    two_branches(h.repo);
    h.repo.git({"update-ref", "refs/remotes/origin/main", "refs/heads/other"});
    h.repo.write_file("a.txt", "dirty\n");
    const auto before = repository_view(h.repo);
    for (const char* ref : {"refs/heads/main", "refs/remotes/origin/main"}) {
        SCOPED_TRACE(ref);
        auto run = run_command(h, switch_to(ref), {switch_log()});
        EXPECT_EQ(run.result, Result<RunOutcome>(RunOutcome::Cancelled));
        EXPECT_EQ(repository_view(h.repo), before);
        EXPECT_TRUE(has_line(run.lines, "info Branch 'refs/heads/main' is already checked out"));
    }
}

// A dirty workspace is refused when the trees differ (an untracked file counts) and carried
// along when they are equal, as git carries it.
TEST(SwitchBranch, DirtyWorkspace) {
    Harness h;
    two_branches(h.repo);
    h.repo.git({"branch", "same-tree", "main"});
    h.repo.git({"commit", "-q", "--allow-empty", "-m", "empty"});  // main moves; same tree as same-tree
    for (const bool untracked : {false, true}) {
        SCOPED_TRACE(untracked ? "untracked file" : "modified file");
        if (untracked) {
            h.repo.git({"checkout", "-q", "--", "a.txt"});
            h.repo.write_file("new.txt", "n\n");
        } else {
            h.repo.write_file("a.txt", "dirty\n");
        }
        const auto before = repository_view(h.repo);
        auto run = run_command(h, switch_to("refs/heads/other"), {switch_log()});
        EXPECT_EQ(run.result, failure(kDirtyWorkspaceRefusal));
        EXPECT_EQ(repository_view(h.repo), before);
    }
    Twin twin(h.repo);
    auto run = run_command(h, switch_to("refs/heads/same-tree"), {switch_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"switch", "-q", "same-tree"});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
}

TEST(SwitchBranch, UnbornHeadFailsAsGit) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.git({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    auto run = run_command(h, switch_to("refs/heads/main"), {switch_log()});
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().is<sc::BackendError::Git>()) << run.result.error().display();
}

// The checked-out branch moves as `git merge --ff-only` moves it, another branch as
// `git update-ref` does; both record "Fast-forward branch" in the branch's reflog.
TEST(FastForwardBranch, EqualsGit) {
    struct Case {
        const char* name;
        const char* branch;
        bool checked_out;
    };
    for (const auto& c : std::vector<Case>{{"checked out", "main", true}, {"not checked out", "behind", false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.commit_file("a.txt", "1\n", "one");
        h.repo.branch("behind");
        h.repo.branch("ahead");
        h.repo.checkout("ahead");
        h.repo.commit_file("a.txt", "2\n", "two");
        const auto target = h.repo.commit_file("d/b.txt", "b\n", "three");
        h.repo.checkout("main");
        h.repo.write_file("untracked-ignored.log", "x\n");
        h.repo.write_file(".git/info/exclude", "*.log\n");
        Twin twin(h.repo);
        const std::string full = std::string("refs/heads/") + c.branch;
        auto run = run_command(h, fast_forward(full, "refs/heads/ahead"), {ff_log()});
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
        if (c.checked_out) {
            twin.repo().git({"merge", "-q", "--ff-only", "ahead"});
        } else {
            twin.repo().git({"update-ref", full, target});
        }
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_EQ(h.repo.git({"reflog", "show", "-1", "--format=%gs", full}), "Fast-forward branch");
        EXPECT_EQ(message_labels(run.statuses),
                  c.checked_out ? std::vector<std::string>{"Updating working directory for 'main'"}
                                : std::vector<std::string>{});
    }
}

TEST(FastForwardBranch, RefusalsChangeNothing) {
    Harness h;
    const auto base = h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.branch("diverged");
    h.repo.branch("ahead");
    h.repo.checkout("ahead");
    h.repo.commit_file("a.txt", "2\n", "two");
    h.repo.checkout("diverged");
    h.repo.commit_file("x.txt", "x\n", "diverging");
    h.repo.checkout("main");
    h.repo.git({"tag", "-a", "-m", "t", "annotated", base});

    auto not_ancestor = run_command(h, fast_forward("refs/heads/diverged", "refs/heads/ahead"), {ff_log()});
    EXPECT_EQ(not_ancestor.result,
              failure("Cannot fast-forward 'BranchRef(\"refs/heads/diverged\")': the branch is not a direct ancestor of "
                      "'BranchRef(\"refs/heads/ahead\")'"));
    // Backwards is not forwards either.
    auto backwards = run_command(h, fast_forward("refs/heads/ahead", "refs/heads/main"), {ff_log()});
    EXPECT_FALSE(backwards.result);

    auto missing = run_command(h, fast_forward("refs/heads/nope", "refs/heads/ahead"), {ff_log()});
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(error_text(missing.result.error()).rfind("Branch 'refs/heads/nope' not found: ", 0), 0u);
    auto symbolic = run_command(h, fast_forward("HEAD", "refs/heads/ahead"), {ff_log()});
    EXPECT_EQ(symbolic.result, failure("Cannot move 'HEAD': only local branches (refs/heads/...) can be moved"));
    auto tag = run_command(h, fast_forward("refs/heads/main", "refs/tags/annotated"), {ff_log()});
    ASSERT_FALSE(tag.result);
    EXPECT_EQ(error_text(tag.result.error()).rfind("Target 'BranchRef(\"refs/tags/annotated\")' is not a valid commit: ", 0),
              0u);

    h.repo.write_file("a.txt", "dirty\n");
    const auto before = repository_view(h.repo);
    auto dirty = run_command(h, fast_forward("refs/heads/main", "refs/heads/ahead"), {ff_log()});
    EXPECT_EQ(dirty.result, failure(kDirtyWorkspaceRefusal));
    EXPECT_EQ(repository_view(h.repo), before);

    // Equal commits: done, nothing touched, no ancestry test.
    auto equal = run_command(h, fast_forward("refs/heads/main", "refs/heads/main"), {ff_log()});
    EXPECT_EQ(equal.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_TRUE(has_line(equal.lines, "info FastForwardBranch: Branch 'BranchRef(\"refs/heads/main\")' is already at "
                                      "target commit"));
    EXPECT_EQ(repository_view(h.repo), before);
}

// The move is a compare-and-swap from the commit the plan saw: a branch another program moved
// after planning stays where that program put it, and no file changes.
TEST(FastForwardBranch, BranchMovedAfterPlanningIsLeftAlone) {
    test_support::TempRepo repo;
    const auto one = repo.commit_file("a.txt", "1\n", "one");
    const auto two = repo.commit_file("a.txt", "2\n", "two");
    const auto three = repo.commit_file("a.txt", "3\n", "three");
    repo.git({"branch", "side", one});
    DirectFastForward ff(repo, "refs/heads/side", "refs/heads/main");
    ASSERT_TRUE(ff.plan) << ff.plan.error().display();
    repo.git({"update-ref", "refs/heads/side", two});  // another program
    auto done = ff.execute();
    ASSERT_FALSE(done);
    EXPECT_NE(error_text(done.error()).find("moved by another program"), std::string::npos) << done.error().display();
    EXPECT_EQ(repo.rev_parse("refs/heads/side"), two);
    EXPECT_EQ(repo.rev_parse("refs/heads/main"), three);
}

// In a repository that uses Git LFS a switch that would check files out is refused before
// anything changes: no tracking branch is created either.
TEST(SwitchBranch, LfsRepositoryIsRefusedBeforeAnythingChanges) {
    Harness h;
    two_branches(h.repo);
    h.repo.write_file(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    h.repo.commit_all("lfs attributes");
    const auto before = repository_view(h.repo);
    for (const char* ref : {"refs/heads/other", "refs/remotes/origin/feature/a"}) {
        SCOPED_TRACE(ref);
        auto run = run_command(h, switch_to(ref), {switch_log()});
        EXPECT_EQ(run.result, failure("Git LFS is not yet supported for checkout operations."));
        EXPECT_EQ(repository_view(h.repo), before);
    }
}

// The checked-out main is fast-forwarded, but another program moves main (to a commit of the same
// tree) while its files are written: the files are put back, and the failure says so.
TEST(FastForwardBranch, ACheckedOutBranchMovedAfterPlanningPutsTheFilesBack) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "1\n", "one");
    const auto one = repo.rev_parse("HEAD");
    repo.branch("ahead");
    repo.checkout("ahead");
    repo.commit_file("a.txt", "2\n", "two");
    repo.checkout("main");
    write_ops_test::refresh_index(repo);
    const std::string index_before = repo.git({"ls-files", "-s"});
    DirectFastForward ff(repo, "refs/heads/main", "refs/heads/ahead");
    ASSERT_TRUE(ff.plan) << ff.plan.error().display();
    const std::string same_tree = repo.git({"commit-tree", "HEAD^{tree}", "-p", one, "-m", "elsewhere"});
    git_logic::worktree::WorktreeWriterTestHooks hooks;
    hooks.before_rename = [&](int, const char*) { repo.git({"update-ref", "refs/heads/main", same_tree}); };  // another program
    const writer_hooks_test::ScopedHooks scoped(std::move(hooks));
    auto done = ff.execute();
    ASSERT_FALSE(done);
    EXPECT_NE(error_text(done.error()).find("moved by another program"), std::string::npos) << done.error().display();
    EXPECT_NE(error_text(done.error()).find("The files written were put back"), std::string::npos)
        << done.error().display();
    EXPECT_EQ(repo.rev_parse("refs/heads/main"), same_tree);
    EXPECT_EQ(repo.read_file("a.txt"), "1\n");
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
}
