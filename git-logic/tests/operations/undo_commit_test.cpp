// Undo of the last commit through the runner, against `git reset --soft HEAD~1` and
// `git update-ref -d` on a twin copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/operations/undo_commit.hpp"

using namespace commit_ops_test;
using git_logic::operations::UndoCommitOperation;

namespace {

// Everything undo may change or must keep: references, HEAD, index, status, working files.
std::string undo_outcome(const test_support::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\nHEAD " +
           repo.git_result({"rev-parse", "-q", "--verify", "HEAD"}).out + repo.git_result({"symbolic-ref", "-q", "HEAD"}).out +
           "\nindex\n" + repo.git({"ls-files", "-s"}) + "\nstatus\n" + repo.status_porcelain() + "\nstaged\n" +
           repo.git({"diff", "--cached", "--stat"}) + "\nfiles\n" + repo.read_file("a.txt") + "\n";
}

rc::UndoCommit undo(const std::string& hex) { return rc::UndoCommit{{object_id(hex)}}; }

}  // namespace

// A commit with a parent: the branch or the detached HEAD goes back, the changes stay staged and
// every working file stays as it was, exactly as `git reset --soft HEAD~1` leaves them.
TEST(UndoCommit, SoftResetEqualsGitResetSoft) {
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached HEAD" : "on a branch");
        Harness h;
        h.repo.commit_file("a.txt", "a\n", "base");
        h.repo.write_file("b.txt", "b\n");
        const std::string head = h.repo.commit_file("a.txt", "a changed\n", "second");
        if (detached) h.repo.git({"checkout", "-q", "--detach"});
        h.repo.write_file("a.txt", "a changed again, unstaged\n");
        h.repo.write_file("untracked.txt", "u\n");
        Twin twin(h.repo);

        auto run = run_operation(h, undo(head), {&git_logic::operations::operation_logger(git_logic::operations::kUndoCommitLogTarget)});
        EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"reset", "-q", "--soft", "HEAD~1"});
        EXPECT_EQ(undo_outcome(h.repo), undo_outcome(twin.repo()));
        EXPECT_EQ(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, detached ? 1 : 0);
        EXPECT_EQ(run.lines.at(2), "info Undo commit: soft reset to " + h.repo.head());
        EXPECT_TRUE(run.statuses.empty());
    }
}

// The branch's only commit: the branch reference goes, HEAD still names the now unborn branch,
// and the committed files are staged additions, as after `git update-ref -d`.
TEST(UndoCommit, FirstCommitLeavesTheBranchUnborn) {
    Harness h;
    h.repo.write_file("b.txt", "b\n");
    const std::string head = h.repo.commit_file("a.txt", "a\n", "first");
    h.repo.branch("other");
    Twin twin(h.repo);

    auto run = run_operation(h, undo(head), {&git_logic::operations::operation_logger(git_logic::operations::kUndoCommitLogTarget)});
    EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    twin.repo().git({"update-ref", "-d", "refs/heads/main"});
    EXPECT_EQ(undo_outcome(h.repo), undo_outcome(twin.repo()));
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
    EXPECT_EQ(run.lines.at(2), "info Undo initial commit: deleted 'refs/heads/main', now unborn");
}

// What cannot be undone is refused with its exact text, and nothing changes.
TEST(UndoCommit, RefusalsAndTheirTexts) {
    struct Case {
        const char* name;
        // Builds the repository; returns the commit to undo and the expected error text.
        std::function<std::pair<std::string, std::string>(const test_support::TempRepo&)> build;
        bool prefix_only = false;
    };
    const std::vector<Case> cases{
        {"an older commit of the branch",
         [](auto& r) {
             const std::string older = r.commit_file("a.txt", "1\n", "one");
             const std::string head = r.commit_file("a.txt", "2\n", "two");
             return std::pair{older, "Undo is only available for HEAD commit: " + head + " vs " + older};
         }},
        {"the tip of another branch",
         [](auto& r) {
             const std::string head = r.commit_file("a.txt", "1\n", "one");
             r.branch("other");
             r.checkout("other");
             const std::string other = r.commit_file("a.txt", "2\n", "two");
             r.checkout("main");
             return std::pair{other, "Undo is only available for HEAD commit: " + head + " vs " + other};
         }},
        {"a merge commit",
         [](auto& r) {
             r.commit_file("a.txt", "1\n", "one");
             r.branch("other");
             r.commit_file("a.txt", "2\n", "two");
             r.checkout("other");
             r.commit_file("b.txt", "b\n", "side");
             r.checkout("main");
             const std::string merge = r.merge("other");
             return std::pair{merge, std::string("Undo validation failed: Cannot undo a merge commit")};
         }},
        {"a first commit on a detached HEAD",
         [](auto& r) {
             const std::string head = r.commit_file("a.txt", "1\n", "one");
             r.git({"checkout", "-q", "--detach"});
             return std::pair{head, std::string("Cannot undo initial commit when HEAD is detached")};
         }},
        {"an unborn branch",
         [](auto& r) {
             r.write_file("a.txt", "1\n");
             return std::pair{std::string(40, '1'), std::string("Failed to resolve HEAD: ")};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto [commit, text] = c.build(h.repo);
        const std::string before = repository_snapshot(h.repo);
        auto run = run_operation(h, undo(commit));
        ASSERT_FALSE(run.result);
        EXPECT_TRUE(run.result.error().is<sc::BackendError::Generic>());
        if (c.prefix_only) {
            EXPECT_EQ(generic_text(run.result).rfind(text, 0), 0u) << error_text(run.result);
        } else {
            EXPECT_EQ(run.result.error(), sc::BackendError::generic(text));
        }
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}

// A branch that gained a commit between the plan and its execution is left alone, both for the
// soft reset and for the deletion of a first commit's branch; the error names both ids.
TEST(UndoCommit, BranchMovedAfterThePlanIsLeftUnchanged) {
    for (const bool first_commit : {false, true}) {
        SCOPED_TRACE(first_commit ? "first commit" : "commit with a parent");
        Harness h;
        if (!first_commit) h.repo.commit_file("a.txt", "0\n", "zero");
        const std::string planned = h.repo.commit_file("a.txt", "1\n", "one");
        DirectContext ctx(h.repo);
        auto plan = UndoCommitOperation{object_id(planned)}.prepare(ctx.get());
        ASSERT_TRUE(plan.has_value()) << plan.error().display();

        const std::string moved = h.repo.commit_file("a.txt", "2\n", "two, by another program");
        const std::string before = repository_snapshot(h.repo);
        auto done = UndoCommitOperation::execute(ctx.get(), UndoCommitOperation::initial_state(std::move(*plan)));
        ASSERT_FALSE(done.has_value());
        const std::string text = done.error().display();
        EXPECT_NE(text.find(planned), std::string::npos) << text;
        EXPECT_NE(text.find(moved), std::string::npos) << text;
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}
