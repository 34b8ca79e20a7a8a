#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "git_logic/operations/abort_external.hpp"
#include "operation_run_support.hpp"

using namespace operation_run;
using write_ops_test::Twin;
using test_support::TempRepo;

namespace {

spdlog::logger* abort_log() { return &operation_logger(kAbortExternalLogTarget); }

sc::RepositoryCommand abort_command() { return rc::AbortExternalOperation{}; }

struct Commits {
    std::string base, ours, theirs, extra;
};

// main: base, then "ours" (conflict.txt); other: base, "theirs" (conflict.txt), "extra"
// (added.txt). keep.txt, stashed.txt and later.txt are tracked and never touched by either.
Commits fork(const TempRepo& repo) {
    Commits c;
    repo.write_file("conflict.txt", "base\n");
    repo.write_file("keep.txt", "keep\n");
    repo.write_file("stashed.txt", "stashed\n");
    repo.write_file("later.txt", "later\n");
    c.base = repo.commit_all("base");
    repo.branch("other");
    c.ours = repo.commit_file("conflict.txt", "ours\n", "ours");
    repo.checkout("other");
    c.theirs = repo.commit_file("conflict.txt", "theirs\n", "theirs");
    c.extra = repo.commit_file("added.txt", "added\n", "extra");
    repo.checkout("main");
    return c;
}

// Edits the user makes while the operation is stopped.
void local_edits(const TempRepo& repo) {
    repo.write_file("keep.txt", "keep, edited while stopped\n");
    repo.write_file("untracked.txt", "mine\n");
}

void stopped(const TempRepo& repo, const std::vector<std::string>& args) {
    const auto r = repo.git_result(args);
    EXPECT_NE(r.exit_code, 0) << "expected a stop: " << r.out << r.err;
}

struct Scenario {
    const char* name;
    std::function<void(const TempRepo&)> build;
    std::vector<std::string> git_abort;  // what git runs on the twin; empty: we refuse
    std::string refusal;                 // our error when git_abort is empty
};

}  // namespace

// Each operation is produced by git itself; our abort must leave the repository exactly as
// `git <op> --abort` leaves the twin: HEAD, references, index, files, no state files, the
// user's unrelated edits kept where git keeps them and a rebase's stashed changes restored.
TEST(AbortExternal, EqualsGitAbort) {
    const std::vector<Scenario> scenarios{
        {"merge",
         [](const TempRepo& repo) {
             fork(repo);
             stopped(repo, {"merge", "-q", "--no-edit", "other"});
             local_edits(repo);
         },
         {"merge", "--abort"}, ""},
        {"revert",
         [](const TempRepo& repo) {
             fork(repo);
             repo.commit_file("conflict.txt", "ours again\n", "ours again");
             stopped(repo, {"revert", "--no-edit", "HEAD~1"});
             local_edits(repo);
         },
         {"revert", "--abort"}, ""},
        {"cherry-pick",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             stopped(repo, {"cherry-pick", c.theirs});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        {"stopped cherry-pick sequence",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             stopped(repo, {"cherry-pick", c.extra, c.theirs});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        {"stopped revert sequence",
         [](const TempRepo& repo) {
             fork(repo);
             repo.commit_file("g.txt", "g\n", "adds g");
             repo.commit_file("conflict.txt", "ours again\n", "ours again");
             // Reverting "adds g" goes through; reverting "ours" stops on conflict.txt.
             stopped(repo, {"revert", "--no-edit", "HEAD~1", "HEAD~2"});
             local_edits(repo);
         },
         {"revert", "--abort"}, ""},
        {"cherry-pick sequence whose stopped pick was committed with git",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             // Stops on its first pick; the commit git makes of it keeps the sequence going.
             stopped(repo, {"cherry-pick", c.theirs, c.extra});
             repo.write_file("conflict.txt", "resolved\n");
             repo.git({"add", "conflict.txt"});
             repo.git({"commit", "-q", "--no-edit"});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        {"revert sequence whose stopped revert was committed with git",
         [](const TempRepo& repo) {
             fork(repo);
             repo.commit_file("g.txt", "g\n", "adds g");
             repo.commit_file("conflict.txt", "ours again\n", "ours again");
             stopped(repo, {"revert", "--no-edit", "HEAD~2", "HEAD~1"});
             repo.write_file("conflict.txt", "resolved\n");
             repo.git({"add", "conflict.txt"});
             repo.git({"commit", "-q", "--no-edit"});
         },
         {"revert", "--abort"}, ""},
        {"rebase, merge backend, autostash",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file("stashed.txt", "stashed, edited before the rebase\n");
             stopped(repo, {"rebase", "--autostash", "other"});
             repo.write_file("later.txt", "edited while stopped\n");
         },
         {"rebase", "--abort"}, ""},
        {"rebase -i, autostash",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file("stashed.txt", "stashed, edited before the rebase\n");
             repo.write_file("new-before.txt", "untracked before the rebase\n");
             stopped(repo, {"rebase", "-i", "--autostash", "other"});
             repo.write_file("later.txt", "edited while stopped\n");
         },
         {"rebase", "--abort"}, ""},
        {"rebase --apply, autostash",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file("stashed.txt", "stashed, edited before the rebase\n");
             stopped(repo, {"rebase", "--apply", "--autostash", "other"});
             repo.write_file("later.txt", "edited while stopped\n");
         },
         {"rebase", "--abort"}, ""},
        {"rebase started on a detached HEAD",
         [](const TempRepo& repo) {
             fork(repo);
             repo.git({"checkout", "-q", "--detach", "main"});
             stopped(repo, {"rebase", "other"});
         },
         {"rebase", "--abort"}, ""},
        {"am",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             const auto patch = repo.git({"format-patch", "-1", "--stdout", c.theirs});
             repo.write_file(".git/theirs.patch", patch + "\n");
             stopped(repo, {"am", ".git/theirs.patch"});
             local_edits(repo);
         },
         {}, "The repository is in an unsupported state (ApplyMailbox) that cannot be automatically aborted."},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        Harness h;
        s.build(h.repo);
        ASSERT_NE(state_files(h.repo), "");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        const auto before = repository_view(h.repo);
        auto run = run_command(h, abort_command(), {abort_log()});
        if (s.git_abort.empty()) {
            EXPECT_EQ(run.result, failure(s.refusal));
            EXPECT_EQ(repository_view(h.repo), before);
            continue;
        }
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << run.result.error().display();
        EXPECT_EQ(message_labels(run.statuses), std::vector<std::string>{"Aborting operation..."});
        EXPECT_FALSE(std::filesystem::exists(h.repo.git_dir() / "AUTO_MERGE"));
        twin.repo().git(s.git_abort);
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_EQ(state_files(h.repo), "");
        EXPECT_EQ(state_files(twin.repo()), "");
        EXPECT_EQ(h.repo.git({"stash", "list"}), twin.repo().git({"stash", "list"}));
    }
}

// A rebase that began on a detached HEAD ends detached at its original commit.
TEST(AbortExternal, DetachedRebaseEndsDetached) {
    Harness h;
    const auto c = fork(h.repo);
    h.repo.git({"checkout", "-q", "--detach", "main"});
    stopped(h.repo, {"rebase", "other"});
    auto run = run_command(h, abort_command(), {abort_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
    EXPECT_EQ(h.repo.head(), c.ours);
    EXPECT_TRUE(has_line(run.lines, "info Aborting Rebase/Cherry-Pick. Restoring HEAD to 'detached HEAD' (commit " +
                                        c.ours + ")."));
    EXPECT_TRUE(has_line(run.lines, "info Successfully re-attached HEAD to detached HEAD for abort for oid " + c.ours));
}

// Commits made on top of a stopped cherry-pick sequence are never rewound: refused, nothing
// changes, and git can still finish or abort the sequence.
TEST(AbortExternal, SequenceWithCommitsMadeMeanwhileIsRefused) {
    Harness h;
    const auto c = fork(h.repo);
    stopped(h.repo, {"cherry-pick", c.extra, c.theirs});
    const auto tree = h.repo.rev_parse("HEAD^{tree}");
    const auto made = h.repo.git({"commit-tree", tree, "-p", "HEAD", "-m", "made meanwhile"});
    h.repo.git({"update-ref", "refs/heads/main", made});
    const auto before = repository_view(h.repo);
    const auto state_before = state_files(h.repo);
    auto run = run_command(h, abort_command(), {abort_log()});
    ASSERT_FALSE(run.result);
    EXPECT_NE(error_text(run.result.error()).find("Cannot abort the cherry-pick: HEAD moved to"), std::string::npos)
        << run.result.error().display();
    EXPECT_EQ(repository_view(h.repo), before);
    EXPECT_EQ(state_files(h.repo), state_before);
    EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), made);
}

TEST(AbortExternal, CleanRepositoryWarnsAndCompletes) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.write_file("a.txt", "edited\n");
    const auto before = repository_view(h.repo);
    auto run = run_command(h, abort_command(), {abort_log()});
    EXPECT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_TRUE(has_line(run.lines, "warning 'Abort' called, but repository is already in a clean state. No action taken."));
    EXPECT_TRUE(has_line(run.lines, "info Repository state: Clean"));
    EXPECT_EQ(message_labels(run.statuses), std::vector<std::string>{"Aborting operation..."});
    EXPECT_EQ(repository_view(h.repo), before);
}

// States that cannot be aborted here, and state files that cannot be read, change nothing.
TEST(AbortExternal, UnreadableOrUnsupportedStatesChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> build;
        std::string error_prefix;
    };
    const std::vector<Case> cases{
        {"bisect",
         [](const TempRepo& repo) {
             fork(repo);
             repo.git({"bisect", "start"});
         },
         "The repository is in an unsupported state (Bisect) that cannot be automatically aborted."},
        {"two ids in MERGE_HEAD",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             stopped(repo, {"merge", "-q", "--no-edit", "other"});
             repo.write_file(".git/MERGE_HEAD", c.theirs + "\n" + c.extra + "\n");
         },
         "Failed to parse merge_head_oid: "},
        {"MERGE_MSG missing",
         [](const TempRepo& repo) {
             fork(repo);
             stopped(repo, {"merge", "-q", "--no-edit", "other"});
             repo.remove_file(".git/MERGE_MSG");
         },
         "Failed to read MERGE_MSG state file: "},
        {"rebase-apply without a rebase",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file(".git/rebase-apply/next", "1\n");
         },
         "The repository is in an unsupported state (ApplyMailboxOrRebase) that cannot be automatically aborted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.build(h.repo);
        const auto before = repository_view(h.repo);
        const auto state_before = state_files(h.repo);
        auto run = run_command(h, abort_command(), {abort_log()});
        ASSERT_FALSE(run.result);
        EXPECT_EQ(error_text(run.result.error()).rfind(c.error_prefix, 0), 0u) << run.result.error().display();
        EXPECT_EQ(repository_view(h.repo), before);
        EXPECT_EQ(state_files(h.repo), state_before);
    }
}

// A merge abort with surrounding blanks in the state files and an empty MERGE_MSG still parses.
TEST(AbortExternal, StateFilesWithBlanksParse) {
    Harness h;
    const auto c = fork(h.repo);
    stopped(h.repo, {"merge", "-q", "--no-edit", "other"});
    h.repo.write_file(".git/MERGE_HEAD", "  " + c.extra + "  \r\n");
    h.repo.write_file(".git/MERGE_MSG", "");
    Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
    auto run = run_command(h, abort_command(), {abort_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << run.result.error().display();
    EXPECT_TRUE(has_line(run.lines, "info Attempting to abort operation. Parsed state: Merge { original_head_oid: " +
                                        c.ours.substr(0, 7) + ", merge_head_oid: " + c.extra.substr(0, 7) +
                                        ", merge_head_ref: \"\" }"));
    twin.repo().git({"reset", "-q", "--merge"});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
}
