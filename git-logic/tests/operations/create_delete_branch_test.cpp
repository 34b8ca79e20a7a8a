/*
 * Checks branch creation and deletion against git itself. A typical test builds a small repository
 * in a Harness, copies it into a Twin, runs the command on the first through run_command and the
 * matching git command on the second, then expects equal references or repository views. The twin
 * has to be made after the setup and before the command, or the two sides start from different
 * states. Tests of refusals need no twin and compare with a state recorded beforehand. Status
 * messages and log lines are compared as text, so rewording one in the operations breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/operations/create_branch.hpp"
#include "git_logic/operations/delete_branch.hpp"
#include "operation_run_support.hpp"

using namespace operation_run;
using write_ops_test::Twin;

namespace {

// Lists every reference under refs/ with its object id, so comparing two listings catches a
// reference that was added, moved or removed. HEAD is not in the listing, which is why tests check
// it separately with symbolic-ref.
std::string refs(const test_support::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
}

spdlog::logger* create_log() { return &operation_logger(kCreateBranchLogTarget); }
spdlog::logger* delete_log() { return &operation_logger(kDeleteBranchLogTarget); }

// A source of nullopt asks for an unborn branch, which is accepted only together with
// switch_after. The source text is passed on unchanged, so tags and plain "HEAD" can be given as
// well as branches.
sc::RepositoryCommand create(std::string name, std::optional<std::string> source, bool switch_after) {
    std::optional<sc::BranchRef> ref;
    if (source) ref = sc::BranchRef(*source);
    return rc::CreateBranch{{std::move(name), std::move(ref), switch_after}};
}

// The reference is not completed to refs/heads/, so a test can hand over a short or remote name
// and see it refused.
sc::RepositoryCommand delete_command(std::string ref) { return rc::DeleteBranch{{sc::BranchRef(std::move(ref))}}; }

}  // namespace

// Creating from a local branch, a remote-tracking branch, a lightweight tag and a commit that
// is not HEAD gives the references `git branch <name> <source>` gives.
TEST(CreateBranch, EqualsGitBranch) {
    Harness h;
    const auto first = h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.commit_file("a.txt", "2\n", "two");
    // Writing the reference directly gives a remote-tracking branch without configuring or
    // fetching from a remote.
    h.repo.git({"update-ref", "refs/remotes/origin/feature", first});
    h.repo.git({"tag", "light", first});
    struct Case {
        const char* name;
        const char* source;
    };
    for (const auto& c : std::vector<Case>{{"from-main", "refs/heads/main"},
                                           {"from-remote", "refs/remotes/origin/feature"},
                                           {"from-tag", "refs/tags/light"},
                                           {"nested/name", "refs/heads/main"}}) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because h.repo keeps the branches of earlier cases: by the
        // "from-tag" case both sides must already hold "from-main" and "from-remote" for the full
        // listings to match.
        Twin twin(h.repo);
        const auto before_status = h.repo.status_porcelain();
        auto run = run_command(h, create(c.name, c.source, false), {create_log()});
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
        // --no-track stops git from setting up an upstream when the source is a remote-tracking
        // branch. The comparison below covers references only, not configuration.
        twin.repo().git({"branch", "--no-track", c.name, c.source});
        EXPECT_EQ(refs(h.repo), refs(twin.repo()));
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(h.repo.status_porcelain(), before_status);
        EXPECT_EQ(message_labels(run.statuses), std::vector<std::string>{"Creating branch '" + std::string(c.name) + "'"});
        EXPECT_TRUE(has_line(run.lines, "info Create-branch: Successfully created branch '" + std::string(c.name) + "'"));
    }
}

// Every name git's ref-format check rejects is refused with one text, and nothing changes.
TEST(CreateBranch, RefusesWhatGitRefuses) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.branch("taken");
    h.repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    // An annotated tag's reference names a tag object rather than a commit, unlike the lightweight
    // tag that serves as a source in the test above.
    h.repo.git({"tag", "-a", "-m", "annotated", "v1"});
    const std::string before = refs(h.repo);
    struct Case {
        sc::RepositoryCommand command;
        std::string error;
    };
    const auto invalid = [](const std::string& n) {
        return "Invalid branch name: '" + n + "'. Branch names must follow Git naming rules.";
    };
    // The second "taken" row has a missing source too and still expects the name collision, which
    // fixes the order: the name is checked before the source is resolved. The NUL row gives its
    // length, 5, because a plain literal would end at "nul"; the error must repeat all five bytes.
    std::vector<Case> cases{
        {create("", "refs/heads/main", false), invalid("")},
        {create("a..b", "refs/heads/main", false), invalid("a..b")},
        {create("has space", "refs/heads/main", false), invalid("has space")},
        {create("x.lock", "refs/heads/main", false), invalid("x.lock")},
        {create(std::string("nul\0x", 5), "refs/heads/main", false), invalid(std::string("nul\0x", 5))},
        {create("taken", "refs/heads/main", false), "A local branch named 'taken' already exists."},
        {create("taken", "refs/heads/missing", false), "A local branch named 'taken' already exists."},
        {create("origin/main", "refs/heads/main", false), "A remote branch named 'origin/main' already exists."},
        {create("unborn", std::nullopt, false),
         "Cannot create an unborn branch without switching to it. Set switch_after_creation=true."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto run = run_command(h, c.command, {create_log()});
        EXPECT_EQ(run.result, failure(c.error));
        EXPECT_EQ(refs(h.repo), before);
        // No status at all means the refusal comes before the "Creating branch" message is sent.
        EXPECT_TRUE(run.statuses.empty());
    }
    // git agrees on the names.
    for (const char* n : {"", "a..b", "has space", "x.lock"})
        EXPECT_NE(h.repo.git_result({"check-ref-format", std::string("refs/heads/") + n}).exit_code, 0) << n;

    auto missing = run_command(h, create("fresh", "refs/heads/missing", false), {create_log()});
    // Stops the test here if the command succeeded, since error() may be read only on a failed
    // result.
    ASSERT_FALSE(missing.result);
    // rfind with position 0 can match only at the start, so this is a prefix test; the underlying
    // cause after the colon is left open.
    EXPECT_EQ(error_text(missing.result.error()).rfind("Failed to resolve source reference 'refs/heads/missing': ", 0), 0u)
        << missing.result.error().display();
    auto tag = run_command(h, create("fresh", "refs/tags/v1", false), {create_log()});
    ASSERT_FALSE(tag.result);
    EXPECT_EQ(error_text(tag.result.error()).rfind("Source reference 'refs/tags/v1' does not point to a valid commit: ", 0),
              0u)
        << tag.result.error().display();
    EXPECT_EQ(refs(h.repo), before);
}

// Without a remote-tracking branch of that name, "origin/main" is an ordinary local name.
TEST(CreateBranch, SlashNameWithoutRemoteCollision) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    Twin twin(h.repo);
    // The same name and source are refused in the test above, where refs/remotes/origin/main
    // exists. Here the result is refs/heads/origin/main.
    auto run = run_command(h, create("origin/main", "refs/heads/main", false), {create_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"branch", "origin/main", "main"});
    EXPECT_EQ(refs(h.repo), refs(twin.repo()));
}

// Creating and switching checks the source out and attaches HEAD, as `git switch -c` does.
TEST(CreateBranch, SwitchAfterCreationEqualsGitSwitchCreate) {
    Harness h;
    const auto first = h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.commit_file("dir/b.txt", "b\n", "two");
    h.repo.write_file(".gitignore", "*.log\n");
    h.repo.commit_all("ignore");
    // Being ignored, this file leaves the workspace clean, so the switch is allowed. The commit
    // "first" has no .gitignore, so after the switch the file counts as untracked.
    h.repo.write_file("build.log", "ignored\n");
    h.repo.git({"tag", "first", first});
    Twin twin(h.repo);
    auto run = run_command(h, create("topic", "refs/tags/first", true), {create_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"switch", "-q", "-c", "topic", first});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
    EXPECT_EQ(message_labels(run.statuses),
              (std::vector<std::string>{"Creating branch 'topic'", "Checking out files for branch 'topic'",
                                        "Successfully switched to branch 'topic'"}));
    EXPECT_TRUE(has_line(run.lines, "info Create-branch: Successfully switched to new branch 'topic'"));

    // From HEAD's own commit nothing needs checking out.
    h.repo.remove_file("build.log");  // no longer ignored at "first"
    auto same = run_command(h, create("here", "HEAD", true), {create_log()});
    ASSERT_EQ(same.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/here");
}

// A dirty workspace (an untracked file counts) keeps the new branch but not the switch.
TEST(CreateBranch, DirtyWorkspaceKeepsBranchButRefusesSwitch) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.write_file("new.txt", "untracked\n");
    const auto before = h.repo.status_porcelain();
    auto run = run_command(h, create("topic", "refs/heads/main", true), {create_log()});
    // A failed result does not mean that nothing happened here: the branch exists afterwards, and
    // running the same command again would meet the name collision.
    EXPECT_EQ(run.result, failure("Workspace is dirty. Cannot switch to the new branch. The branch was created "
                                  "successfully, but switching requires a clean working directory."));
    EXPECT_EQ(h.repo.rev_parse("refs/heads/topic"), h.repo.head());
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(h.repo.status_porcelain(), before);
}

// Without a source HEAD names a new unborn branch; index and files stay, and the next commit
// creates the branch. It works on a repository without any commit too.
TEST(CreateBranch, UnbornBranchLikeGitOrphan) {
    for (const bool with_history : {true, false}) {
        SCOPED_TRACE(with_history ? "with history" : "empty repository");
        Harness h;
        if (with_history) h.repo.commit_file("a.txt", "1\n", "one");
        // With history this is an edit to a tracked file, without it an untracked file. Either
        // would block a switch to a branch with a source, but an unborn branch checks nothing out
        // and goes ahead.
        h.repo.write_file("a.txt", "edited\n");
        h.repo.write_file("b.txt", "new\n");
        Twin twin(h.repo);
        auto run = run_command(h, create("fresh", std::nullopt, true), {create_log()});
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
        // Rewriting HEAD is all git does here, so equal views show that the operation left the
        // index and files alone.
        twin.repo().git({"symbolic-ref", "HEAD", "refs/heads/fresh"});
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_TRUE(has_line(run.lines, "info Create-branch: Creating unborn branch 'fresh' (will exist after first commit)"));
        EXPECT_TRUE(has_line(run.lines, "info Create-branch: Successfully switched to new unborn branch 'fresh'"));
        h.repo.commit_all("first on fresh");
        // The branch has no reference until this first commit; that it then equals HEAD shows HEAD
        // was attached to it.
        EXPECT_EQ(h.repo.rev_parse("refs/heads/fresh"), h.repo.head());
    }
}

// Deleting equals `git branch -D`; the tip is logged and reported so the branch can be restored.
TEST(DeleteBranch, EqualsGitBranchDeleteAndReportsTheTip) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.branch("feature/a");
    h.repo.checkout("feature/a");
    // This commit is on no other branch, so `git branch -d` would refuse the deletion; the
    // operation has to match the forced -D.
    const auto tip = h.repo.commit_file("b.txt", "unmerged\n", "only on feature/a");
    // The checked-out branch cannot be deleted, so HEAD has to leave it first.
    h.repo.checkout("main");
    Twin twin(h.repo);
    auto run = run_command(h, delete_command("refs/heads/feature/a"), {delete_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    twin.repo().git({"branch", "-D", "feature/a"});
    EXPECT_EQ(refs(h.repo), refs(twin.repo()));
    EXPECT_EQ(message_labels(run.statuses),
              (std::vector<std::string>{"Deleting branch 'feature/a'", "Deleted branch 'feature/a' (was " + tip + ")"}));
    EXPECT_TRUE(has_line(run.lines, "info Delete-branch: Branch 'feature/a' pointed to " + tip +
                                        "; 'git branch feature/a " + tip + "' restores it"));
    EXPECT_TRUE(has_line(run.lines, "info Delete-branch: Successfully deleted branch 'feature/a'"));
    // Runs the very command the log line offers, showing that the commit outlives its branch and
    // the advice works.
    h.repo.git({"branch", "feature/a", tip});
    EXPECT_EQ(h.repo.rev_parse("feature/a"), tip);
}

// Only an existing refs/heads/ branch that is not checked out may be deleted; any other reference
// leaves the listing as it was.
TEST(DeleteBranch, Refusals) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    h.repo.branch("other");
    const std::string before = refs(h.repo);
    struct Case {
        const char* ref;
        std::string error;
    };
    const std::string remote_text = "Cannot delete remote-tracking branches. Only local branches can be deleted.";
    // "other" exists as a local branch, but without the refs/heads/ prefix it is refused with the
    // same text as a remote-tracking one.
    for (const auto& c : std::vector<Case>{{"refs/remotes/origin/main", remote_text},
                                           {"other", remote_text},
                                           {"refs/heads/main", "Cannot delete the currently checked-out branch 'main'."}}) {
        SCOPED_TRACE(c.ref);
        auto run = run_command(h, delete_command(c.ref), {delete_log()});
        EXPECT_EQ(run.result, failure(c.error));
        EXPECT_EQ(refs(h.repo), before);
    }
    auto missing = run_command(h, delete_command("refs/heads/nope"), {delete_log()});
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(error_text(missing.result.error()).rfind("Branch 'nope' not found: ", 0), 0u)
        << missing.result.error().display();
}
