// Moving branches and HEAD: reflog texts, unborn branches, and branches moved by another program.
#include <gtest/gtest.h>

#include <string>

#include "../write_ops_test_util.hpp"
#include "git_logic/refs/branch_reference.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempRepo;

// Fixture with a fork: main is at `second` and side at `other`, both children of `first`. HEAD
// ends attached to main, so a.txt holds "2\n" and b.txt is absent. Moving main to `other` is thus
// not a fast-forward, and a changed work tree would be noticed.
struct History {
    TempRepo repo;
    std::string first, second, other;
    History() {
        first = repo.commit_file("a.txt", "1\n", "first");
        second = repo.commit_file("a.txt", "2\n", "second");
        repo.branch("side", first);
        repo.checkout("side");
        other = repo.commit_file("b.txt", "b\n", "other");
        repo.checkout("main");
    }
    // Returns the message of the newest reflog entry of `ref`, without ids or dates.
    std::string last_reflog(const std::string& ref) const {
        return repo.git({"reflog", "show", "-n1", "--format=%gs", ref});
    }
};

TEST(UpdateBranchReference, MovesWhatTheNameResolvesTo) {
    struct Case {
        const char* name;
        const char* reference;
        bool detach;
        const char* moved;  // the reference that must now point to `other`
    };
    const std::vector<Case> cases = {
        {"branch by full name", "refs/heads/main", false, "refs/heads/main"},
        {"HEAD attached to a branch", "HEAD", false, "refs/heads/main"},
        {"detached HEAD", "HEAD", true, "HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History h;
        if (c.detach) h.repo.git({"checkout", "-q", "--detach", "main"});
        auto handle = open_repo(h.repo.path());
        // HEAD has its own function because update_branch_reference refuses the name "HEAD". The
        // last argument is the commit the caller believes is current; here it is correct, so the
        // move goes through. The string_view makes this a comparison of text, not of pointers.
        auto r = std::string_view(c.reference) == "HEAD"
                     ? git_logic::refs::update_head_reference(handle.get(), oid(h.other), oid(h.second))
                     : git_logic::refs::update_branch_reference(handle.get(), c.reference, oid(h.other), oid(h.second));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(h.repo.rev_parse(c.moved), h.other);
        EXPECT_EQ(h.last_reflog(c.moved), git_logic::refs::kUpdateReflogMessage);
        // Detached, HEAD itself is the moved reference: main must stay at `second`, and
        // symbolic-ref must still fail because HEAD names no branch.
        if (c.detach) {
            EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.second);
            EXPECT_NE(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 0);
        } else {
            EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            // HEAD names the branch, so its log records the move too.
            EXPECT_EQ(h.last_reflog("HEAD"), git_logic::refs::kUpdateReflogMessage);
        }
        // `side` already points to the target commit and must be left as it was.
        EXPECT_EQ(h.repo.rev_parse("refs/heads/side"), h.other);
        // Files are not touched.
        EXPECT_EQ(h.repo.read_file("a.txt"), "2\n");
    }
}

TEST(UpdateBranchReference, UnbornBranchIsCreated) {
    TempRepo source;
    const auto commit = source.commit_file("x.txt", "x\n", "x");
    TempRepo repo(test_support::RepoOptions{false, "trunk"});
    // Brings the commit's objects in under a remote-tracking reference, so the target exists while
    // trunk itself still has no commit.
    repo.git({"fetch", "-q", source.path().string(), "main:refs/remotes/src/main"});
    auto handle = open_repo(repo.path());
    // std::nullopt states that the caller expects no current commit, which is what lets the branch
    // be created.
    auto r = git_logic::refs::update_head_reference(handle.get(), oid(commit), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(repo.rev_parse("refs/heads/trunk"), commit);
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/trunk");
    EXPECT_EQ(repo.git({"reflog", "show", "-n1", "--format=%gs", "refs/heads/trunk"}), git_logic::refs::kUnbornReflogMessage);

    // A caller that believed the branch had a commit is refused.
    TempRepo repo2(test_support::RepoOptions{false, "trunk"});
    repo2.git({"fetch", "-q", source.path().string(), "main:refs/remotes/src/main"});
    auto handle2 = open_repo(repo2.path());
    auto refused = git_logic::refs::update_head_reference(handle2.get(), oid(commit), oid(commit));
    ASSERT_FALSE(refused.has_value());
    // The refusal must also leave trunk unborn, not create it at the requested commit.
    EXPECT_EQ(repo2.git_result({"rev-parse", "-q", "--verify", "refs/heads/trunk"}).exit_code, 1);
}

// Another program moved the branch after the caller read it: nothing changes, and the error
// names where the caller expected it and where it is.
TEST(UpdateBranchReference, BranchMovedMeanwhileIsRefused) {
    // Both routes end at the same branch, so the checks below are shared: even when the caller
    // passes HEAD, the error has to name refs/heads/main.
    for (const char* reference : {"refs/heads/main", "HEAD"}) {
        SCOPED_TRACE(reference);
        History h;
        // Keeps the whole log, not only its newest message, so an extra entry would show up as
        // well.
        const auto reflog_before = h.repo.git({"reflog", "show", "refs/heads/main"});
        auto handle = open_repo(h.repo.path());
        // The caller last saw main at `first`, but it is at `second`.
        auto r = std::string_view(reference) == "HEAD"
                     ? git_logic::refs::update_head_reference(handle.get(), oid(h.other), oid(h.first))
                     : git_logic::refs::update_branch_reference(handle.get(), reference, oid(h.other), oid(h.first));
        ASSERT_FALSE(r.has_value());
        const std::string text = r.error().display();
        EXPECT_NE(text.find(h.first), std::string::npos) << text;
        EXPECT_NE(text.find(h.second), std::string::npos) << text;
        EXPECT_NE(text.find("refs/heads/main"), std::string::npos) << text;
        EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.second);
        EXPECT_EQ(h.repo.git({"reflog", "show", "refs/heads/main"}), reflog_before);
    }
}

TEST(UpdateBranchReference, Failures) {
    History h;
    auto handle = open_repo(h.repo.path());
    // A well-formed id that matches no object in the repository, so the failure comes from looking
    // up the commit and not from parsing the id.
    const std::string missing = "3333333333333333333333333333333333333333";
    auto no_commit = git_logic::refs::update_branch_reference(handle.get(), "refs/heads/main", oid(missing), oid(h.second));
    ASSERT_FALSE(no_commit.has_value());
    EXPECT_TRUE(no_commit.error().display().starts_with(
        "An unexpected Git error occurred: Target commit '" + missing + "' not found for atomic update: "))
        << no_commit.error().display();

    // A blob is not a commit either.
    const std::string blob = h.repo.rev_parse("main:a.txt");
    // This id does exist in the repository, so finding an object is not enough: its type has to be
    // a commit.
    EXPECT_FALSE(git_logic::refs::update_branch_reference(handle.get(), "refs/heads/main", oid(blob), oid(h.second)).has_value());

    // The target commit exists, so the missing reference is the only cause. Passing std::nullopt
    // does not create a branch here, unlike update_head_reference on an unborn one.
    auto no_ref = git_logic::refs::update_branch_reference(handle.get(), "refs/heads/nope", oid(h.other), std::nullopt);
    ASSERT_FALSE(no_ref.has_value());
    EXPECT_TRUE(no_ref.error().display().starts_with(
        "An unexpected Git error occurred: Reference 'refs/heads/nope' not found: "))
        << no_ref.error().display();
    EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.second);
}

// Only local branches move, and never one another worktree holds: each refusal comes before
// anything changes, from update_branch_reference, verify_branch_target and
// delete_branch_reference alike. HEAD moves only through update_head_reference.
TEST(UpdateBranchReference, GuardRefusesWhatMustNotMove) {
    // Turns a result into an error value so that EXPECT_EQ can compare the complete error. A call
    // that wrongly succeeds becomes "<allowed>", which matches no expected text and fails the
    // comparison without reading an absent error.
    const auto refusal = [](const sc::Result<void>& r) {
        return r ? sc::BackendError::generic("<allowed>") : r.error();
    };
    struct Case {
        const char* name;
        std::string reference;
        std::string error;
        bool detach = false;
    };
    History h;
    test_support::TempDir elsewhere("stravel-linked");
    const auto linked = elsewhere.path() / "wt";
    h.repo.git({"tag", "v1", h.second});
    h.repo.git({"update-ref", "refs/remotes/origin/main", h.second});
    // Creates the branch `linked` at `second` and checks it out in a second worktree, which then
    // holds it. `rebasing` is created below but is not checked out anywhere yet.
    h.repo.git({"worktree", "add", "-q", "-b", "linked", linked.string(), h.second});
    h.repo.git({"branch", "rebasing", h.first});
    const std::vector<Case> cases = {
        {"a tag", "refs/tags/v1", "Cannot move 'refs/tags/v1': only local branches (refs/heads/...) can be moved"},
        {"a remote-tracking branch", "refs/remotes/origin/main",
         "Cannot move 'refs/remotes/origin/main': only local branches (refs/heads/...) can be moved"},
        {"HEAD attached", "HEAD", "Cannot move 'HEAD': only local branches (refs/heads/...) can be moved"},
        {"HEAD detached", "HEAD", "Cannot move 'HEAD': only local branches (refs/heads/...) can be moved", true},
        {"the bare prefix", "refs/heads/", "Cannot move 'refs/heads/': only local branches (refs/heads/...) can be moved"},
        {"a branch checked out in a linked worktree", "refs/heads/linked",
         "cannot force update the branch 'linked' checked out at '" + linked.string() + "'"},
    };
    // The cases share one repository, so each has to leave it as it found it, and the detached
    // case reattaches HEAD at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.detach) h.repo.git({"checkout", "-q", "--detach", "main"});
        const auto refs = h.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
        const auto head = h.repo.rev_parse("HEAD");
        auto handle = open_repo(h.repo.path());
        const auto expected = sc::BackendError::generic(c.error);
        // The tag, the remote-tracking branch, `linked` and HEAD are all at `second`, so the
        // expected commit is right for them and a stale expectation cannot explain the refusal.
        EXPECT_EQ(refusal(git_logic::refs::update_branch_reference(handle.get(), c.reference, oid(h.other), oid(h.second))), expected);
        EXPECT_EQ(refusal(git_logic::refs::verify_branch_target(handle.get(), c.reference, oid(h.second))), expected);
        EXPECT_EQ(refusal(git_logic::refs::delete_branch_reference(handle.get(), c.reference, oid(h.second))), expected);
        EXPECT_EQ(h.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}), refs);
        // for-each-ref does not list HEAD, so it needs a check of its own.
        EXPECT_EQ(h.repo.rev_parse("HEAD"), head);
        if (c.detach) h.repo.checkout("main");
    }

    // A branch a linked worktree is rebasing is held as well, as git holds it.
    const auto wt = test_support::TempRepo::at(linked);
    // `rebasing` starts at `first`, where a.txt is "1\n". Its new commit and main's `second`
    // change the same line, so the rebase below has to stop on a conflict.
    wt.git({"checkout", "-q", "rebasing"});
    wt.write_file("a.txt", "conflicting\n");
    wt.git({"commit", "-q", "-am", "conflicting"});
    // The failure is needed: while the rebase is stopped, the worktree's HEAD is detached, and
    // only the rebase state still ties it to `rebasing`. Looking at the HEAD of each worktree
    // would miss this hold.
    EXPECT_NE(wt.git_result({"rebase", "main"}).exit_code, 0);
    auto handle = open_repo(h.repo.path());
    // The branch has moved past `first` with the new commit, so the expected commit is stale too.
    // Getting the worktree message shows that the hold is reported ahead of the mismatch.
    EXPECT_EQ(refusal(git_logic::refs::update_branch_reference(handle.get(), "refs/heads/rebasing", oid(h.other), oid(h.first))),
              sc::BackendError::generic("cannot force update the branch 'rebasing' checked out at '" + linked.string() + "'"));
    // Git's own forced move of the branch is refused in the same state.
    EXPECT_NE(h.repo.git_result({"branch", "-f", "rebasing", h.other}).exit_code, 0);

    // The branch of the worktree the repository is moves, and a detached HEAD moves through
    // update_head_reference.
    ASSERT_TRUE(git_logic::refs::update_branch_reference(handle.get(), "refs/heads/main", oid(h.other), oid(h.second)).has_value());
    // main is now at `other`, while the files are still those of `second`. Detaching at the commit
    // HEAD already resolves to changes no files, so the checkout does not collide with them.
    h.repo.git({"checkout", "-q", "--detach", "main"});
    ASSERT_TRUE(git_logic::refs::update_head_reference(handle.get(), oid(h.first), oid(h.other)).has_value());
    EXPECT_EQ(h.repo.rev_parse("HEAD"), h.first);
    // Only the detached HEAD went back to `first`; main keeps the position from the move before.
    EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.other);
}

}  // namespace
