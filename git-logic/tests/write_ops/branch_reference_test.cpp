// Moving branches and HEAD: reflog texts, unborn branches, and branches moved by another program.
#include <gtest/gtest.h>

#include <string>

#include "git_logic/write_ops/branch_reference.hpp"
#include "write_ops_test_util.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
namespace wo = git_logic::write_ops;
using test_support::TempRepo;

// Two lines of work that part at `first`: main goes first, second and side goes first, other.
// Since `other` does not descend from `second`, moving main there is not a fast-forward, so these
// tests also show that the update needs no ancestry between the old and the new commit.
struct History {
    TempRepo repo;
    std::string first, second, other;
    History() {
        first = repo.commit_file("a.txt", "1\n", "first");
        second = repo.commit_file("a.txt", "2\n", "second");
        repo.branch("side", first);
        repo.checkout("side");
        other = repo.commit_file("b.txt", "b\n", "other");
        // HEAD ends attached to main with a.txt holding "2\n". The tests rely on both: "HEAD" must
        // resolve to main, and the file must keep that content.
        repo.checkout("main");
    }
    // Returns the message of the newest log entry only (-n1, %gs), so it shows what the last move
    // wrote and not how many entries there are.
    std::string last_reflog(const std::string& ref) const {
        return repo.git({"reflog", "show", "-n1", "--format=%gs", ref});
    }
};

// Each case moves from `second` to `other` and differs in how the name is resolved. A branch name
// and an attached HEAD both end at main, while a detached HEAD is itself the reference that moves.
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
        // A new repository for each case, because the case before has already moved main or HEAD
        // away from `second`, the value expected below.
        History h;
        // Detaching at main leaves HEAD on `second`, so the same expected old id fits all three
        // cases.
        if (c.detach) h.repo.git({"checkout", "-q", "--detach", "main"});
        auto handle = open_repo(h.repo.path());
        // The last argument is where the caller believes the reference stands. It must match the
        // real position, or the call is refused as in BranchMovedMeanwhileIsRefused.
        auto r = wo::update_branch_reference(handle.get(), c.reference, oid(h.other), oid(h.second));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(h.repo.rev_parse(c.moved), h.other);
        EXPECT_EQ(h.last_reflog(c.moved), wo::kUpdateReflogMessage);
        if (c.detach) {
            // With a detached HEAD main has to stay behind. The failing symbolic-ref shows that
            // HEAD was not attached to a branch along the way.
            EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.second);
            EXPECT_NE(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 0);
        } else {
            // HEAD must still be symbolic. Writing the commit id straight into HEAD would give the
            // right rev-parse result but detach it.
            EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            // HEAD names the branch, so its log records the move too.
            EXPECT_EQ(h.last_reflog("HEAD"), wo::kUpdateReflogMessage);
        }
        // side already pointed to `other`, and sharing the commit with the moved reference must
        // not affect it.
        EXPECT_EQ(h.repo.rev_parse("refs/heads/side"), h.other);
        // Files are not touched.
        EXPECT_EQ(h.repo.read_file("a.txt"), "2\n");
    }
}

// HEAD names trunk, which has no commit yet. The update has to create the branch that HEAD names,
// with its own reflog text, and only when the caller also expects no commit there.
TEST(UpdateBranchReference, UnbornBranchIsCreated) {
    TempRepo source;
    const auto commit = source.commit_file("x.txt", "x\n", "x");
    TempRepo repo(test_support::RepoOptions{false, "trunk"});
    // Brings the commit object in under a remote-tracking name, so the target exists in this
    // repository while trunk stays unborn.
    repo.git({"fetch", "-q", source.path().string(), "main:refs/remotes/src/main"});
    auto handle = open_repo(repo.path());
    // nullopt as the old position means that the caller saw no commit on the branch.
    auto r = wo::update_branch_reference(handle.get(), "HEAD", oid(commit), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(repo.rev_parse("refs/heads/trunk"), commit);
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/trunk");
    EXPECT_EQ(repo.git({"reflog", "show", "-n1", "--format=%gs", "refs/heads/trunk"}), wo::kUnbornReflogMessage);

    // A caller that believed the branch had a commit is refused.
    TempRepo repo2(test_support::RepoOptions{false, "trunk"});
    repo2.git({"fetch", "-q", source.path().string(), "main:refs/remotes/src/main"});
    auto handle2 = open_repo(repo2.path());
    // Here the old id is a real commit that even equals the target, yet the branch has none, so
    // the expectation fails.
    auto refused = wo::update_branch_reference(handle2.get(), "HEAD", oid(commit), oid(commit));
    ASSERT_FALSE(refused.has_value());
    // Exit code 1 from the quiet verify means the name does not resolve: the refusal created no
    // branch.
    EXPECT_EQ(repo2.git_result({"rev-parse", "-q", "--verify", "refs/heads/trunk"}).exit_code, 1);
}

// Another program moved the branch after the caller read it: nothing changes, and the error
// names where the caller expected it and where it is.
TEST(UpdateBranchReference, BranchMovedMeanwhileIsRefused) {
    // Both names lead to main, and the error must give the full branch name even when the caller
    // passed "HEAD".
    for (const char* reference : {"refs/heads/main", "HEAD"}) {
        SCOPED_TRACE(reference);
        History h;
        // The whole log is kept, not just its last message, so an added entry would show even if
        // its text repeated an earlier one.
        const auto reflog_before = h.repo.git({"reflog", "show", "refs/heads/main"});
        auto handle = open_repo(h.repo.path());
        // The caller last saw main at `first`, but it is at `second`.
        auto r = wo::update_branch_reference(handle.get(), reference, oid(h.other), oid(h.first));
        ASSERT_FALSE(r.has_value());
        const std::string text = r.error().display();
        EXPECT_NE(text.find(h.first), std::string::npos) << text;
        EXPECT_NE(text.find(h.second), std::string::npos) << text;
        EXPECT_NE(text.find("refs/heads/main"), std::string::npos) << text;
        EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.second);
        EXPECT_EQ(h.repo.git({"reflog", "show", "refs/heads/main"}), reflog_before);
    }
}

// Apart from the missing reference, the expected old id is right in these calls, so the refusal
// comes from the target object and not from a moved branch.
TEST(UpdateBranchReference, Failures) {
    History h;
    auto handle = open_repo(h.repo.path());
    // Well formed as an id but naming no object here, so it passes oid() and fails at the lookup.
    const std::string missing = "3333333333333333333333333333333333333333";
    auto no_commit = wo::update_branch_reference(handle.get(), "refs/heads/main", oid(missing), oid(h.second));
    ASSERT_FALSE(no_commit.has_value());
    EXPECT_TRUE(no_commit.error().display().starts_with(
        "An unexpected Git error occurred: Target commit '" + missing + "' not found for atomic update: "))
        << no_commit.error().display();

    // A blob is not a commit either.
    const std::string blob = h.repo.rev_parse("main:a.txt");
    EXPECT_FALSE(wo::update_branch_reference(handle.get(), "refs/heads/main", oid(blob), oid(h.second)).has_value());

    // An absent old id does not create just any branch: a full name that does not exist is an
    // error, unlike HEAD on an unborn branch.
    auto no_ref = wo::update_branch_reference(handle.get(), "refs/heads/nope", oid(h.other), std::nullopt);
    ASSERT_FALSE(no_ref.has_value());
    EXPECT_TRUE(no_ref.error().display().starts_with(
        "An unexpected Git error occurred: Reference 'refs/heads/nope' not found: "))
        << no_ref.error().display();
    // Checked after all the failed calls, so none of them may have moved main.
    EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), h.second);
}

}  // namespace
