/*
 * Checks the branch helpers in git_logic::refs against the git command line: name validation,
 * create, delete, upstream setup, attaching HEAD and the descendant test. A test builds a
 * throwaway repository with git, opens a handle on it, calls the helper through that handle, then
 * asks git what the repository holds. Where git has a command with the same effect, the expected
 * result is taken from git, either by running it on the same input or by running it on a copied
 * twin and comparing both repositories afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/refs/branch_ops.hpp"

using namespace write_ops_test;
using test_support::TempRepo;

// Branch names are valid exactly when git's own check accepts "refs/heads/<name>".
TEST(BranchOps, NameValidationAgreesWithGitCheckRefFormat) {
    TempRepo repo;
    const std::vector<std::string> names{
        "feature",  "feature/a", "", "a..b", "a b", "a~b", "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b", ".hidden",
        "a/.b",     "a.lock",    "a/", "/a", "a//b", "@", "a@{b", "a@b", "-x", "HEAD", "x.", "ümlaut", "tab\tx",
        "del\x7f",  "a/b.lock/c", "..", "a/..", "v1.0", "fix#1", "a{b}", "@{-1}", "refs/heads/x", "x.lock.y"};
    for (const auto& name : names) {
        SCOPED_TRACE("'" + name + "'");
        // The exit code is the verdict, 0 for a well-formed reference name. The prefix matters:
        // "@" alone is refused by git, but "refs/heads/@" is well formed.
        const bool git_accepts = repo.git_result({"check-ref-format", "refs/heads/" + name}).exit_code == 0;
        EXPECT_EQ(git_logic::refs::is_valid_branch_name(name), git_accepts);
    }
    // Checked apart from the list because a command-line argument ends at its first NUL, so git
    // would see only "a" and accept it. The explicit length 3 keeps the NUL and the "b" in the
    // string.
    EXPECT_FALSE(git_logic::refs::is_valid_branch_name(std::string("a\0b", 3)));
}

TEST(BranchOps, CreateNeverOverwritesAndDeleteReturnsTheTip) {
    TempRepo repo;
    const auto first = repo.commit_file("a.txt", "1\n", "one");
    const auto second = repo.commit_file("a.txt", "2\n", "two");
    auto handle = open_repo(repo.path());
    git_repository* r = handle.get();

    ASSERT_TRUE(git_logic::refs::create_local_branch(r, "topic/x", oid(first), "Failed to create branch 'topic/x'"));
    EXPECT_EQ(repo.rev_parse("refs/heads/topic/x"), first);
    EXPECT_TRUE(git_logic::refs::local_branch_exists(r, "topic/x"));
    EXPECT_FALSE(git_logic::refs::remote_branch_exists(r, "topic/x"));

    // The second call asks for a different commit, so an overwrite would show as the branch moving
    // from `first` to `second`.
    auto again = git_logic::refs::create_local_branch(r, "topic/x", oid(second), "Failed to create branch 'topic/x'");
    ASSERT_FALSE(again);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The text after the caller's context is left open.
    EXPECT_EQ(error_text(again.error()).rfind("Failed to create branch 'topic/x': ", 0), 0u) << again.error().display();
    EXPECT_EQ(repo.rev_parse("refs/heads/topic/x"), first);

    auto tip = git_logic::refs::delete_local_branch(r, "topic/x");
    ASSERT_TRUE(tip) << tip.error().display();
    EXPECT_EQ(tip->to_hex(), first);
    // With --verify -q, git exits with 1 and prints nothing when the name does not resolve.
    EXPECT_EQ(repo.git_result({"rev-parse", "--verify", "-q", "refs/heads/topic/x"}).exit_code, 1);
    auto missing = git_logic::refs::delete_local_branch(r, "topic/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()).rfind("Branch 'topic/x' not found: ", 0), 0u) << missing.error().display();
}

// The branch's configuration goes with it, exactly the entries `git branch -D` removes on a twin:
// the branch's own (several values of one name included), not those of a branch whose name
// begins with it or differs in case.
TEST(BranchOps, DeleteRemovesTheBranchConfigurationAsGitDoes) {
    TempRepo repo;
    repo.commit_file("a.txt", "1\n", "one");
    // The last dot of a key ends the branch name, so "branch.a.b.remote" belongs to "a.b" although
    // it starts with "branch.a.". Matching keys by that prefix would delete too much.
    for (const char* branch : {"a", "a.b", "Topic", "topic", "ab"}) repo.branch(branch);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"branch.a.remote", "origin"}, {"branch.a.pushRemote", "fork"}, {"branch.a.b.remote", "origin"},
             {"branch.Topic.remote", "up"}, {"branch.topic.remote", "down"}, {"branch.ab.merge", "refs/heads/ab"},
             {"remote.origin.url", "/nowhere"}})
        repo.git({"config", key, value});
    // --add appends, where a plain set would replace the first value. The delete therefore meets
    // two entries with the same key.
    repo.git({"config", "--add", "branch.a.merge", "refs/heads/one"});
    repo.git({"config", "--add", "branch.a.merge", "refs/heads/two"});
    // An included file keeps its entries: git edits only the repository's own file.
    repo.write_file(".git/extra.conf", "[branch \"a\"]\n\tdescription = kept\n");
    // A relative include path is resolved from the directory of the including file, here
    // .git/config, so this finds .git/extra.conf.
    repo.git({"config", "include.path", "extra.conf"});
    const test_support::TempDir dir("stravel-twin");
    // The copy comes after all setup and before the handle is used, so both repositories start
    // from the same references and configuration.
    std::filesystem::copy(repo.path(), dir.path() / "twin", std::filesystem::copy_options::recursive);
    const TempRepo twin = TempRepo::at(dir.path() / "twin");

    auto handle = open_repo(repo.path());
    for (const char* branch : {"a", "Topic"}) {
        SCOPED_TRACE(branch);
        ASSERT_TRUE(git_logic::refs::delete_local_branch(handle.get(), branch));
        twin.git({"branch", "-q", "-D", branch});
        // --local --list reads just the repository's own file and does not follow the include. The
        // second round compares files that were already edited by the first.
        EXPECT_EQ(repo.git({"config", "--local", "--list"}), twin.git({"config", "--local", "--list"}));
        EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}),
                  twin.git({"for-each-ref", "--format=%(refname) %(objectname)"}));
    }
    EXPECT_EQ(repo.git({"config", "branch.a.b.remote"}), "origin");
    // Without --local, git follows include.path, so the description from extra.conf is still
    // found.
    EXPECT_EQ(repo.git({"config", "branch.a.description"}), "kept");
}

// The upstream a new tracking branch gets: what `git branch --set-upstream-to=<ref>` writes on a
// twin, and nothing where git refuses (two remotes map onto the reference).
TEST(BranchOps, TrackRemoteBranchWritesWhatGitWrites) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        const char* ref;
    };
    const std::vector<Case> cases = {
        {"origin", {{"remote", "add", "origin", "/o"}}, "refs/remotes/origin/feature/a"},
        {"a remote whose name has a slash", {{"remote", "add", "team/x", "/t"}}, "refs/remotes/team/x/topic"},
        {"a fetch refspec outside refs/remotes",
         {{"remote", "add", "A", "/a"}, {"config", "remote.A.fetch", "+refs/heads/*:refs/tracking/A/*"}},
         "refs/tracking/A/q"},
        {"a second refspec of the remote",
         {{"remote", "add", "origin", "/o"}, {"config", "--add", "remote.origin.fetch", "+refs/pull/*:refs/remotes/pr/*"}},
         "refs/remotes/pr/7"},
        {"two remotes mapping onto the reference",
         {{"remote", "add", "a", "/a"}, {"remote", "add", "b", "/b"}, {"config", "remote.b.fetch", "+refs/heads/*:refs/remotes/a/*"}},
         "refs/remotes/a/t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.commit_file("a.txt", "1\n", "one");
        repo.branch("local");
        for (const auto& args : c.setup) repo.git(args);
        // `remote add` only writes configuration, so the tracking reference is made by hand and no
        // remote has to exist. The refspecs map it back: refs/remotes/pr/7, for instance, comes
        // from refs/pull/7.
        repo.git({"update-ref", c.ref, "HEAD"});
        const test_support::TempDir dir("stravel-twin");
        std::filesystem::copy(repo.path(), dir.path() / "twin", std::filesystem::copy_options::recursive);
        const TempRepo twin = TempRepo::at(dir.path() / "twin");
        // Git's exit code decides what is expected. In the last case refs/remotes/a/t matches the
        // default refspec of `a` and the changed one of `b`, so there is no single remote to
        // record.
        const bool git_sets = twin.git_result({"branch", "-q", "--set-upstream-to", c.ref, "local"}).exit_code == 0;

        auto handle = open_repo(repo.path());
        auto tracked = git_logic::refs::track_remote_branch(handle.get(), "local", c.ref);
        // An ambiguous upstream is not an error: the call succeeds and holds false.
        ASSERT_TRUE(tracked) << tracked.error().display();
        EXPECT_EQ(*tracked, git_sets);
        // `git config --get-regexp` exits with 1 when no key matches, so only the output is
        // compared. Two empty outputs agree.
        EXPECT_EQ(repo.git_result({"config", "--get-regexp", "^branch\\."}).out,
                  twin.git_result({"config", "--get-regexp", "^branch\\."}).out);
    }
}

TEST(BranchOps, AttachHeadAcceptsAnUnbornBranch) {
    TempRepo repo;
    repo.commit_file("a.txt", "1\n", "one");
    auto handle = open_repo(repo.path());
    ASSERT_TRUE(git_logic::refs::attach_head(handle.get(), "refs/heads/fresh", "ctx"));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/fresh");
    // Attaching HEAD must not create the branch: HEAD names refs/heads/fresh while that reference
    // still does not exist.
    EXPECT_EQ(repo.git_result({"rev-parse", "--verify", "-q", "refs/heads/fresh"}).exit_code, 1);
    auto bad = git_logic::refs::attach_head(handle.get(), "refs/heads/a..b", "Failed to set HEAD");
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()).rfind("Failed to set HEAD: ", 0), 0u);
}

// The fast-forward test agrees with `git merge-base --is-ancestor` on a history with a fork
// and a merge; a commit is not its own descendant.
TEST(BranchOps, DescendantTestAgreesWithGit) {
    TempRepo repo;
    const auto base = repo.commit_file("a.txt", "1\n", "base");
    // `side` starts at `base` before main advances, so both branches gain a commit of their own
    // and the merge cannot be a fast-forward.
    repo.branch("side");
    const auto main1 = repo.commit_file("a.txt", "2\n", "main one");
    repo.checkout("side");
    const auto side1 = repo.commit_file("b.txt", "1\n", "side one");
    repo.checkout("main");
    const auto merge = repo.merge("side");
    auto handle = open_repo(repo.path());
    const std::vector<std::string> commits{base, main1, side1, merge};
    // Tries all 16 ordered pairs. Five are true: main1, side1 and merge descend from base, and
    // merge also descends from main1 and side1. The siblings main1 and side1 are false both ways.
    for (const auto& d : commits) {
        for (const auto& a : commits) {
            SCOPED_TRACE(a + " -> " + d);
            auto ours = git_logic::refs::is_descendant_of(handle.get(), oid(d), oid(a));
            ASSERT_TRUE(ours);
            // Git counts a commit as its own ancestor and exits with 0 for equal ids, hence the d
            // != a guard. Git also takes the ancestor first, the reverse of is_descendant_of.
            const bool git = d != a && repo.git_result({"merge-base", "--is-ancestor", a, d}).exit_code == 0;
            EXPECT_EQ(*ours, git);
        }
    }
}
