// Fetch refspecs as users write them by hand, each against `git fetch` on a twin clone: short
// destinations ("main", "heads/main", "tags/t1") are the references git's get_local_ref names,
// so a fetch into the checked-out branch is refused however it is written; negative refspecs
// ("^refs/heads/topic") take references out of the fetch and out of the pruning, and the rest
// is fetched. Compared: every reference, FETCH_HEAD, the index and the status of the clone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../remotes/remote_test_support.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "(none)";
}

std::string observed(const ts::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "FETCH_HEAD\n" +
           file_text(repo.git_dir() / "FETCH_HEAD") + "index\n" + repo.git({"ls-files", "-s"}) + "status\n" +
           repo.git({"status", "--porcelain"});
}

struct Shape {
    const char* name;
    std::vector<Args> setup;  // git commands in the clone
    bool refused = false;     // git refuses the fetch (and we with git's reason)
};

// The upstream with main, topic, wip/a, gone and a tag t1; a clone with a local commit on main;
// the upstream then moves main, topic, wip/a and t1, tags topic t2 and drops gone.
struct World {
    ts::TempDir root{"refspec-shapes"};
    Upstream upstream{root.path()};
    ts::TempDir twin_dir{"refspec-twin"};
    std::optional<Clone> clone;

    explicit World(const Shape& shape) {
        for (const char* branch : {"topic", "wip/a", "gone"}) upstream.work.branch(branch, "main~1");
        upstream.work.git({"tag", "t1", "main~1"});
        upstream.work.git({"push", "-q", "origin", "topic", "wip/a", "gone", "t1"});
        clone.emplace(upstream, upstream.bare.string());
        clone->repo.commit_file("l", "local\n", "local commit");
        for (const auto& args : shape.setup) clone->repo.git(args);
        upstream.advance("main", "f");
        upstream.advance("topic", "g");
        upstream.advance("wip/a", "h");
        upstream.work.git({"tag", "-f", "t1", "main"});
        upstream.work.git({"tag", "t2", "topic"});
        upstream.work.git({"push", "-q", "-f", "origin", "t1", "t2", ":refs/heads/gone"});
        fs::copy(clone->path(), twin_dir.path() / "c", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    ts::TempRepo twin() const { return ts::TempRepo::at(twin_dir.path() / "c"); }
};

void check(const Shape& shape) {
    SCOPED_TRACE(shape.name);
    World world(shape);
    const ts::TempRepo& ours = world.clone->repo;
    const ts::TempRepo theirs = world.twin();
    const std::string before = observed(ours);
    ASSERT_EQ(before, observed(theirs));

    const auto result = run_command(ours.path(), fetch("origin"));
    const auto git = theirs.git_result({"fetch", "-q", "origin"});
    if (shape.refused) {
        ASSERT_NE(git.exit_code, 0) << "git fetched";
        ASSERT_FALSE(result) << "we fetched; git: " << git.err;
        std::string reason = git.err.substr(git.err.find("fatal: ") + 7);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        reason = reason.substr(0, reason.find(" checked out at "));
        EXPECT_NE(result.error().display().find(reason), std::string::npos)
            << result.error().display() << "\ngit: " << reason;
        // git leaves an empty FETCH_HEAD behind; everything else stays as it was.
        fs::remove(theirs.git_dir() / "FETCH_HEAD");
        fs::remove(ours.git_dir() / "FETCH_HEAD");
        EXPECT_EQ(observed(ours), before);
    } else {
        ASSERT_EQ(git.exit_code, 0) << git.err;
        ASSERT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
    }
    EXPECT_EQ(observed(ours), observed(theirs));
}

}  // namespace

TEST(FetchRefspecShapes, ShortDestinationsAreTheReferencesGitNames) {
    const std::vector<Shape> shapes = {
        {"+refs/heads/main:main into the checked-out main",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/main:main"}}, true},
        {"+refs/heads/main:heads/main into the checked-out main",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/main:heads/main"}}, true},
        {"main:main, the source short too", {{"config", "--add", "remote.origin.fetch", "main:main"}}, true},
        {"+refs/tags/t2:tags/t2 is the tag t2",
         {{"config", "--add", "remote.origin.fetch", "+refs/tags/t2:tags/t2"}}},
        {"refs/heads/topic:topic is the branch topic",
         {{"config", "--add", "remote.origin.fetch", "refs/heads/topic:topic"}}},
        {"+refs/heads/topic:remotes/mirror/topic",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/topic:remotes/mirror/topic"}}},
    };
    for (const auto& shape : shapes) check(shape);
}

TEST(FetchRefspecShapes, NegativeRefspecsTakeReferencesOutAsGitDoes) {
    const std::vector<Shape> shapes = {
        {"^refs/heads/topic", {{"config", "--add", "remote.origin.fetch", "^refs/heads/topic"}}},
        {"^refs/heads/wip/* (a pattern)", {{"config", "--add", "remote.origin.fetch", "^refs/heads/wip/*"}}},
        {"a single reference a negative refspec takes out",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/topic:refs/tracking/topic"},
          {"config", "--add", "remote.origin.fetch", "^refs/heads/topic"}}},
        {"prune keeps what a negative refspec takes out",
         {{"config", "remote.origin.prune", "true"},
          {"update-ref", "refs/remotes/origin/old", "HEAD"},
          {"update-ref", "refs/remotes/origin/kept", "HEAD"},
          {"config", "--add", "remote.origin.fetch", "^refs/heads/kept"},
          {"config", "--add", "remote.origin.fetch", "^refs/heads/gone"}}},
        {"a negative refspec beside a fetch into the checked-out branch it takes out",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/*:refs/heads/*"},
          {"config", "--add", "remote.origin.fetch", "^refs/heads/main"}}},
    };
    for (const auto& shape : shapes) check(shape);
}
