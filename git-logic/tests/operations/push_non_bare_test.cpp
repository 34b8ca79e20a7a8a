// A push into a repository on this computer that has a working tree, against `git push` into a
// twin of it: a branch no worktree there has checked out is written as git writes it, and the
// checked-out one as receive.denyCurrentBranch says (refused by default, in git's words; with
// updateInstead checked out there, unless its working tree has changes).
#include <gtest/gtest.h>

#include <filesystem>

#include "../remotes/remote_test_support.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

struct Case {
    const char* name;
    const char* deny_current_branch;  // nullptr: unset
    bool checked_out;                 // the push goes to the branch the receiving worktree has checked out
    bool file_url;
    const char* refused;              // what both refusals say; nullptr: both push
    bool dirty = false;               // the receiving working tree has a change of a.txt
};

std::string state_of(const fs::path& repo) {
    return ts::git_in(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}).out +
           ts::git_in(repo, {"status", "--porcelain"}).out + ts::git_in(repo, {"ls-files", "-s"}).out;
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    ts::TempDir root("push-non-bare");
    ts::TempRepo receiving;  // a working tree on main with two commits, and a branch side
    receiving.commit_file("a.txt", "one\n", "first");
    receiving.commit_file("b.txt", "two\n", "second");
    receiving.branch("side", "main");
    if (c.deny_current_branch) receiving.git({"config", "receive.denyCurrentBranch", c.deny_current_branch});
    if (c.dirty) receiving.write_file("a.txt", "changed\n");
    const fs::path twin = root.path() / "twin";
    fs::copy(receiving.path(), twin, fs::copy_options::recursive);

    std::vector<std::unique_ptr<ts::TempRepo>> clones;
    std::vector<fs::path> targets{receiving.path(), twin};
    for (const fs::path& target : targets) {
        auto clone = std::make_unique<ts::TempRepo>();
        clone->git({"remote", "add", "origin", c.file_url ? file_url(target) : target.string()});
        clone->git({"fetch", "-q", "origin"});
        const std::string branch = c.checked_out ? "main" : "side";
        clone->git({"checkout", "-q", "-B", branch, "origin/" + branch});
        clone->git({"branch", "-q", "-u", "origin/" + branch});
        clone->commit_file("c.txt", "three\n", "third");
        clones.push_back(std::move(clone));
    }
    const std::string before = state_of(receiving.path());
    const auto result = run_command(clones[0]->path(), push());
    const auto git = clones[1]->git_result({"push"});
    if (c.refused) {
        ASSERT_FALSE(result) << "we pushed";
        EXPECT_NE(result.error().display().find(c.refused), std::string::npos) << result.error().display();
        EXPECT_EQ(state_of(receiving.path()), before);
    } else {
        ASSERT_EQ(git.exit_code, 0) << git.err;
        ASSERT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
        EXPECT_EQ(ts::git_in(receiving.path(), {"fsck", "--no-dangling"}).exit_code, 0);
    }
    if (c.refused) {
        EXPECT_NE(git.exit_code, 0) << "git pushed";
        EXPECT_NE(git.err.find(c.refused), std::string::npos) << git.err;
    }
    EXPECT_EQ(state_of(receiving.path()), state_of(twin));
    EXPECT_EQ(ts::git_in(clones[0]->path(), {"for-each-ref", "--format=%(refname) %(objectname)"}).out,
              ts::git_in(clones[1]->path(), {"for-each-ref", "--format=%(refname) %(objectname)"}).out);
}

}  // namespace

TEST(PushNonBare, KeepsReceiveDenyCurrentBranch) {
    const std::vector<Case> cases = {
        {"a branch not checked out there, path", nullptr, false, false, nullptr},
        {"a branch not checked out there, file://", nullptr, false, true, nullptr},
        {"the checked-out branch, unset", nullptr, true, false, "branch is currently checked out"},
        {"the checked-out branch, refuse", "refuse", true, true, "branch is currently checked out"},
        {"the checked-out branch, ignore", "ignore", true, false, nullptr},
        {"the checked-out branch, warn", "warn", true, true, nullptr},
        // git checks the pushed commit out there, and refuses while its working tree has changes.
        {"the checked-out branch, updateInstead", "updateInstead", true, false, nullptr},
        {"the checked-out branch, updateInstead, file://", "updateInstead", true, true, nullptr},
        {"the checked-out branch, updateInstead, a change there", "updateInstead", true, false,
         "Working directory has unstaged changes", true},
        {"another branch, updateInstead, a change there", "updateInstead", false, false, nullptr, true},
    };
    for (const auto& c : cases) check(c);
}
