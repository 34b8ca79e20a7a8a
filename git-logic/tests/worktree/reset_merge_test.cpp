/*
 * Builds small repositories in states that matter to a merge reset, runs reset_merge on each and
 * git's own `reset --merge` on a twin, and compares the two through repository_view. The twin is
 * made after the state is built and before either reset, so both start alike. A table of scenarios
 * covers success and refusal; a second test blocks the last step, moving HEAD, and checks the
 * reported way out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/worktree/reset_merge.hpp"

using namespace write_ops_test;
using test_support::TempRepo;

namespace {

// A conflicted merge of "other" into main: conflict.txt conflicts, added.txt and clean.txt
// come in cleanly, and keep.txt / notes.txt carry the user's own uncommitted edits.
void conflicted_merge_with_local_edits(const TempRepo& repo) {
    // Committed before the branches are worked on, so that the later writes to these two files are
    // changes to tracked files rather than new untracked ones.
    repo.write_file("keep.txt", "keep\n");
    repo.write_file("clean.txt", "clean\n");
    repo.commit_all("extra files");
    repo.make_file_conflict("conflict.txt", "base\n", "ours\n", "theirs\n");
    // make_file_conflict already merged; add the clean parts to a fresh merge instead.
    repo.git({"merge", "--abort"});
    repo.checkout("other");
    repo.write_file("added.txt", "new from other\n");
    repo.write_file("clean.txt", "clean, changed by other\n");
    repo.commit_all("other: more");
    repo.checkout("main");
    // A nonzero exit is needed: if the merge went through, HEAD would move to the merge commit and
    // no conflicted index would be left to reset.
    EXPECT_NE(repo.make_merge_conflict("other"), 0);
    // Written only after the merge stopped, so these edits are in the working tree but not in the
    // index; the reset has to leave both files as they are.
    repo.write_file("keep.txt", "keep, edited locally\n");
    repo.write_file("untracked.txt", "mine\n");
}

struct Scenario {
    const char* name;
    std::function<void(const TempRepo&)> build;
    std::string target;  // a revision, resolved after build
    // Checked against git's exit code as well as ours, so a wrong expectation here fails even if
    // reset_merge agrees with it.
    bool git_refuses;
};

}  // namespace

// reset_merge leaves the repository as `git reset --merge <target>` does (state files aside),
// and refuses where git refuses, changing nothing.
TEST(ResetMerge, EqualsGitResetMerge) {
    const std::vector<Scenario> scenarios{
        {"conflicted merge back to HEAD", conflicted_merge_with_local_edits, "HEAD", false},
        {"back one commit, keeping an unrelated edit",
         [](const TempRepo& repo) {
             // HEAD~2 is "one": sub/b.txt and c.txt have to go, while a.txt is the same in "one"
             // and "three" and so keeps its edit.
             repo.commit_file("a.txt", "a1\n", "one");
             repo.commit_file("sub/b.txt", "b1\n", "two");
             repo.write_file("c.txt", "c\n");
             repo.commit_all("three");
             repo.write_file("a.txt", "a1, edited\n");
             repo.write_file("new/untracked.txt", "u\n");
         },
         "HEAD~2", false},
        {"staged change, then more edits to it",
         [](const TempRepo& repo) {
             repo.commit_file("a.txt", "a1\n", "one");
             // Three versions of a.txt now exist: "a1" in HEAD, "staged" in the index and a third
             // on disk. Resetting the entry would lose the edits made after staging, so git
             // refuses although HEAD would not move.
             repo.write_file("a.txt", "staged\n");
             repo.git({"add", "a.txt"});
             repo.write_file("a.txt", "staged and edited\n");
         },
         "HEAD", true},
        {"local edit to a file the move changes",
         [](const TempRepo& repo) {
             repo.commit_file("a.txt", "a1\n", "one");
             repo.commit_file("a.txt", "a2\n", "two");
             repo.write_file("a.txt", "edited\n");
         },
         "HEAD~1", true},
        {"untracked file where the target has one",
         [](const TempRepo& repo) {
             repo.commit_file("a.txt", "a1\n", "one");
             repo.commit_file("b.txt", "b\n", "two");
             // "three" lacks b.txt and HEAD~1 ("two") has it, so the move would have to write over
             // the untracked file made below.
             repo.git({"rm", "-q", "b.txt"});
             repo.commit_all("three");
             repo.write_file("b.txt", "untracked now\n");
         },
         "HEAD~1", true},
        {"staged new file and staged deletion",
         [](const TempRepo& repo) {
             repo.commit_file("a.txt", "a1\n", "one");
             repo.commit_file("gone.txt", "g\n", "two");
             repo.write_file("fresh.txt", "f\n");
             repo.git({"add", "fresh.txt"});
             repo.git({"rm", "-q", "gone.txt"});
             // Not staged, so the index still matches HEAD for a.txt and the edit survives, while
             // the staged addition and deletion are undone.
             repo.write_file("a.txt", "unstaged edit\n");
         },
         "HEAD", false},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        TempRepo repo;
        s.build(repo);
        Twin twin(repo);
        refresh_index(twin.repo());
        // Resolved to an id once, before anything moves: a name like HEAD~1 would mean another
        // commit after a reset.
        const std::string target = repo.rev_parse(s.target);
        const std::string before = repository_view(repo);

        auto handle = open_repo(repo.path());
        auto ours = git_logic::worktree::reset_merge(handle.get(), oid(target), {}, "reset: moving");
        const auto theirs = twin.repo().git_result({"reset", "-q", "--merge", target});
        EXPECT_EQ(ours.has_value(), !s.git_refuses) << (ours ? "" : ours.error().display());
        EXPECT_EQ(theirs.exit_code != 0, s.git_refuses) << theirs.err;
        if (s.git_refuses) {
            // A refusal is measured against the state before the call, not against the twin, so a
            // partial change fails here.
            EXPECT_EQ(repository_view(repo), before);
        } else {
            EXPECT_EQ(repository_view(repo), repository_view(twin.repo()));
        }
    }
}

// A reset whose HEAD cannot move once the files and the index landed (main's ref is locked by
// someone): the failure says what already stands and gives the mend, and the mend ends as
// `git reset --merge` does on a twin.
TEST(ResetMerge, AHeadThatCannotMoveIsToldWithItsMend) {
    TempRepo repo;
    repo.commit_file("a.txt", "a1\n", "one");
    repo.commit_file("sub/b.txt", "b1\n", "two");
    repo.write_file("a.txt", "a1, edited\n");
    Twin twin(repo);
    refresh_index(twin.repo());
    const std::string target = repo.rev_parse("HEAD~1");
    // Git takes this file before it updates the branch, and an existing one makes the update fail.
    const auto lock = repo.git_dir() / "refs/heads/main.lock";

    auto handle = open_repo(repo.path());
    // The lock appears from within the callback, not before the call, so the reset starts with a
    // free ref. The callback returns success, so the failure comes from the lock and not from the
    // callback.
    auto ours = git_logic::worktree::reset_merge(handle.get(), oid(target), {}, "reset: moving", std::nullopt, [&] {
        std::ofstream(lock) << "someone's\n";
        return shared_contracts::Result<void>{};
    });
    ASSERT_FALSE(ours.has_value());
    const std::string mend = "git reset --soft " + target.substr(0, 7);
    EXPECT_NE(ours.error().display().find("The files and the index were reset to " + target.substr(0, 7) +
                                          " already; `" + mend + "` finishes the reset"),
              std::string::npos)
        << ours.error().display();
    std::filesystem::remove(lock);
    // A soft reset moves only HEAD and touches neither index nor files. Ending equal to the twin
    // therefore proves that both already stood at the target, as the message claims. The lock has
    // to be gone first, or this would fail on it too.
    repo.git({"reset", "-q", "--soft", target.substr(0, 7)});
    ASSERT_EQ(twin.repo().git_result({"reset", "-q", "--merge", target}).exit_code, 0);
    EXPECT_EQ(repository_view(repo), repository_view(twin.repo()));
}
