// A fetch whose refspecs would store into a branch some worktree has checked out is refused as
// git refuses it, with nothing changed: the shapes of refspec (forced, fast-forward only, mirror)
// and of checkout (here, an unborn HEAD, a linked worktree), each against `git fetch`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../remotes/remote_test_support.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "(none)";
}

// Everything a fetch into a checked-out branch would have disturbed, in every worktree given.
std::string observed(const ts::TempRepo& repo, const std::vector<fs::path>& worktrees) {
    std::string out = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    out += "FETCH_HEAD " + file_text(repo.git_dir() / "FETCH_HEAD") + "\n";
    for (const auto& folder : worktrees) {
        const auto at = [&](std::vector<std::string> args) {
            return ts::git_in(folder, args).out;
        };
        out += folder.string() + "\n" + at({"symbolic-ref", "-q", "HEAD"}) + at({"ls-files", "-s"}) +
               at({"status", "--porcelain"});
    }
    return out;
}

}  // namespace

TEST(FetchIntoCheckedOutBranch, RefusedAsGitWithNothingMoved) {
    using Args = std::vector<std::string>;
    struct Shape {
        const char* name;
        std::vector<Args> setup;  // git commands in the clone
        bool linked = false;      // topic checked out in a linked worktree beside the clone
    };
    const std::vector<Shape> shapes = {
        {"forced refspec into refs/heads, branch checked out here",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/*:refs/heads/*"}}},
        {"fast-forward-only refspec into refs/heads",
         {{"config", "--add", "remote.origin.fetch", "refs/heads/*:refs/heads/*"}}},
        {"mirror", {{"config", "remote.origin.mirror", "true"}, {"config", "remote.origin.fetch", "+refs/*:refs/*"}}},
        {"unborn HEAD on a branch the remote has",
         {{"checkout", "-q", "--orphan", "fresh"}, {"config", "--add", "remote.origin.fetch", "+refs/heads/fresh:refs/heads/fresh"}}},
        {"branch checked out in a linked worktree",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/topic:refs/heads/topic"}},
         true},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ts::TempDir root("served");
        Upstream upstream(root.path());
        upstream.work.branch("topic", "main~1");
        upstream.work.branch("fresh", "main~1");
        upstream.work.git({"push", "-q", "origin", "topic", "fresh"});
        Clone clone(upstream, upstream.bare.string());
        clone.repo.git({"branch", "-q", "topic", "origin/topic"});
        clone.repo.commit_file("l", "local\n", "local commit");
        std::vector<fs::path> worktrees = {clone.path()};
        if (shape.linked) {
            const fs::path linked = clone.dir.path() / "linked";
            clone.repo.git({"worktree", "add", "-q", linked.string(), "topic"});
            worktrees.push_back(linked);
        }
        for (const auto& args : shape.setup) clone.repo.git(args);
        upstream.advance("main", "f");
        upstream.advance("topic", "g");
        upstream.advance("fresh", "h");

        const std::string before = observed(clone.repo, worktrees);
        const auto result = run_command(clone.path(), fetch("origin"));
        ASSERT_FALSE(result) << "the fetch went through";
        EXPECT_EQ(observed(clone.repo, worktrees), before);

        const auto git = clone.repo.git_result({"fetch", "-q", "origin"});
        ASSERT_EQ(git.exit_code, 128) << git.err;
        std::string reason = git.err.substr(git.err.find("fatal: ") + 7);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        EXPECT_NE(result.error().display().find(reason), std::string::npos)
            << result.error().display() << "\ngit: " << reason;
        // git leaves an empty FETCH_HEAD behind; everything else stays as it was.
        EXPECT_EQ(file_text(clone.repo.git_dir() / "FETCH_HEAD"), "");
        std::filesystem::remove(clone.repo.git_dir() / "FETCH_HEAD");
        EXPECT_EQ(observed(clone.repo, worktrees), before);
    }
}
