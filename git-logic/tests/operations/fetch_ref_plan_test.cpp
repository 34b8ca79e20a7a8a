// Which references a fetch moves, each case against `git fetch` on a twin clone: what git refuses
// before anything changes (a single source the remote lacks, two sources for one name), what it
// drops (destinations outside refs/), what it rejects while the rest lands (a non-fast-forward
// without force, an existing tag without force, tagOpt --tags over a tag that differs), what a
// forced tag refspec moves, and FETCH_HEAD for short sources and refspecs that store nothing.
// Compared: every reference, FETCH_HEAD byte for byte, the index and the status, whether the
// fetch failed, and that our report names what git names (each rejection, what landed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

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
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "HEAD " +
           repo.git_result({"symbolic-ref", "-q", "HEAD"}).out + "FETCH_HEAD\n" +
           file_text(repo.git_dir() / "FETCH_HEAD") + "index\n" + repo.git({"ls-files", "-s"}) + "status\n" +
           repo.git({"status", "--porcelain"});
}

// Runs of spaces as one, no space at either end: git pads its columns.
std::string squeezed(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The lines git's fetch printed for references ("... -> ..."), squeezed.
std::vector<std::string> update_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find(" -> ") != std::string::npos) out.push_back(squeezed(line));
    return out;
}

struct Case {
    const char* name;
    std::vector<Args> setup;  // git commands in the clone
    bool fails = false;       // git's fetch fails
};

// The upstream with main, topic, wip/a, gone, nb and a tag t1; a clone with a local commit on
// main; the upstream then moves main, topic, wip/a and t1, tags topic t2 and drops gone.
struct World {
    ts::TempDir root{"fetch-plan"};
    Upstream upstream{root.path()};
    ts::TempDir twin_dir{"fetch-plan-twin"};
    std::optional<Clone> clone;

    explicit World(const std::vector<Args>& setup) {
        for (const char* branch : {"topic", "wip/a", "gone", "nb"}) upstream.work.branch(branch, "main~1");
        upstream.work.git({"tag", "t1", "main~1"});
        upstream.work.git({"push", "-q", "origin", "topic", "wip/a", "gone", "nb", "t1"});
        clone.emplace(upstream, upstream.bare.string());
        clone->repo.commit_file("l", "local\n", "local commit");
        for (const auto& args : setup) clone->repo.git(args);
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

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    World world(c.setup);
    const ts::TempRepo& ours = world.clone->repo;
    const ts::TempRepo theirs = world.twin();
    ASSERT_EQ(observed(ours), observed(theirs));

    const auto result = run_command(ours.path(), fetch("origin"));
    const auto git = theirs.git_result({"fetch", "origin"});
    if (git.err.find("fatal: ") != std::string::npos) {
        // git empties FETCH_HEAD before it gives up; we leave the repository as it was.
        EXPECT_EQ(file_text(theirs.git_dir() / "FETCH_HEAD"), "");
        fs::remove(theirs.git_dir() / "FETCH_HEAD");
    }
    EXPECT_EQ(observed(ours), observed(theirs)) << git.err;
    if (!c.fails) {
        ASSERT_EQ(git.exit_code, 0) << git.err;
        EXPECT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
        return;
    }
    ASSERT_NE(git.exit_code, 0) << "git fetched:\n" << git.err;
    ASSERT_FALSE(result) << "we fetched; git:\n" << git.err;
    const std::string ours_text = squeezed(result.error().display());
    if (const auto fatal = git.err.find("fatal: "); fatal != std::string::npos) {
        std::string reason = git.err.substr(fatal + 7);
        reason = reason.substr(0, reason.find('\n'));
        EXPECT_NE(ours_text.find(reason), std::string::npos) << ours_text << "\ngit: " << reason;
        return;
    }
    // Every reference git names, rejected or landed, is named in our report as git names it.
    const auto lines = update_lines(git.err);
    ASSERT_FALSE(lines.empty()) << git.err;
    for (const auto& line : lines) EXPECT_NE(ours_text.find(line), std::string::npos) << line << "\nours:\n" << ours_text;
}

}  // namespace

TEST(FetchRefPlan, ASingleSourceTheRemoteLacksFailsTheFetchBeforeAnythingChanges) {
    const std::vector<Case> cases = {
        {"into another branch, with prune",
         {{"branch", "keep"},
          {"config", "remote.origin.prune", "true"},
          {"config", "--add", "remote.origin.fetch", "+refs/heads/gone:refs/heads/keep"}},
         true},
        {"into the checked-out branch, with prune",
         {{"config", "remote.origin.prune", "true"},
          {"config", "remote.origin.fetch", "+refs/heads/gone:refs/heads/main"},
          {"config", "--add", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"}},
         true},
        {"a short source", {{"config", "--add", "remote.origin.fetch", "+gone:refs/remotes/origin/g"}}, true},
        {"two sources into one name",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/topic:refs/remotes/x"},
          {"config", "--add", "remote.origin.fetch", "+refs/heads/wip/a:refs/remotes/x"}},
         true},
        {"one source twice into one name",
         {{"config", "--add", "remote.origin.fetch", "+refs/heads/topic:refs/remotes/origin/topic"}}},
        {"prune makes room for a new reference where a stale one stands",
         {{"config", "remote.origin.prune", "true"},
          {"update-ref", "-d", "refs/remotes/origin/topic"},
          {"update-ref", "refs/remotes/origin/topic/old", "HEAD"}}},
    };
    for (const auto& c : cases) check(c);
}

TEST(FetchRefPlan, DestinationsOutsideRefsAreDroppedAsGitDrops) {
    const std::vector<Case> cases = {
        {"+refs/heads/*:*", {{"config", "--add", "remote.origin.fetch", "+refs/heads/*:*"}}},
        {"+refs/heads/*:foo/*", {{"config", "--add", "remote.origin.fetch", "+refs/heads/*:foo/*"}}},
    };
    for (const auto& c : cases) check(c);
}

TEST(FetchRefPlan, RejectedReferencesFailTheFetchAndTheRestLands) {
    const std::vector<Case> cases = {
        {"an unforced pattern whose update is no fast-forward",
         {{"config", "remote.origin.fetch", "refs/heads/*:refs/remotes/origin/*"},
          {"update-ref", "refs/remotes/origin/topic", "HEAD"}},
         true},
        {"an unforced tag refspec over a tag that differs",
         {{"config", "--add", "remote.origin.fetch", "refs/tags/t1:refs/tags/t1"}},
         true},
        {"tagOpt --tags over a tag that differs", {{"config", "remote.origin.tagOpt", "--tags"}}, true},
        {"a forced tag refspec moves the tag", {{"config", "--add", "remote.origin.fetch", "+refs/tags/t1:refs/tags/t1"}}},
        {"a forced pattern over a branch that is no fast-forward",
         {{"update-ref", "refs/remotes/origin/topic", "HEAD"}}},
    };
    for (const auto& c : cases) check(c);
}

TEST(FetchRefPlan, FetchHeadForShortSourcesAndRefspecsThatStoreNothing) {
    const std::vector<Case> cases = {
        {"+nb:x", {{"config", "remote.origin.fetch", "+nb:x"}}},
        {"nb alone", {{"config", "--add", "remote.origin.fetch", "nb"}}},
        {"topic:refs/remotes/origin/topic",
         {{"config", "remote.origin.fetch", "topic:refs/remotes/origin/topic"},
          {"config", "--add", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"}}},
        {"no refspec stores: no tag is followed",
         {{"config", "remote.origin.fetch", "refs/heads/main"}, {"config", "--add", "remote.origin.fetch", "topic"}}},
        {"no upstream, a first refspec that is no pattern",
         {{"config", "--unset-all", "branch.main.merge"}, {"config", "remote.origin.fetch", "+nb:refs/remotes/origin/nb"},
          {"config", "--add", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"}}},
    };
    for (const auto& c : cases) check(c);
}

// git's own prune deletes a branch a worktree has checked out (leaving its HEAD unborn); we never
// do: that one deletion is rejected by name and everything else lands as git lands it.
TEST(FetchRefPlan, PruneNeverDeletesACheckedOutBranch) {
    const std::vector<Args> setup = {{"config", "remote.origin.prune", "true"},
                                     {"config", "remote.origin.fetch", "+refs/heads/*:refs/heads/*"},
                                     {"checkout", "-q", "-b", "gone"}};
    World world(setup);
    const ts::TempRepo& ours = world.clone->repo;
    const ts::TempRepo theirs = world.twin();
    const std::string tip = ours.rev_parse("gone");
    const std::string index = ours.git({"ls-files", "-s"});

    const auto result = run_command(ours.path(), fetch("origin"));
    const auto git = theirs.git_result({"fetch", "origin"});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    ASSERT_NE(theirs.git_result({"rev-parse", "-q", "--verify", "refs/heads/gone"}).exit_code, 0);  // git deleted it

    ASSERT_FALSE(result);
    const std::string text = squeezed(result.error().display());
    EXPECT_NE(text.find("! [rejected] (none) -> gone (not pruned: checked out at '"), std::string::npos) << text;
    EXPECT_EQ(ours.rev_parse("refs/heads/gone"), tip);
    EXPECT_EQ(ours.git({"symbolic-ref", "HEAD"}), "refs/heads/gone");
    EXPECT_EQ(ours.git({"ls-files", "-s"}), index);
    EXPECT_EQ(ours.git({"status", "--porcelain"}), "");
    // The rest as git has it.
    theirs.git({"update-ref", "refs/heads/gone", tip});
    EXPECT_EQ(all_refs(ours), all_refs(theirs));
    EXPECT_EQ(file_text(ours.git_dir() / "FETCH_HEAD"), file_text(theirs.git_dir() / "FETCH_HEAD"));
    for (const auto& line : update_lines(git.err))
        if (line.find("[deleted]") == std::string::npos) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A remote branch named HEAD maps onto refs/remotes/origin/HEAD, which is symbolic here: git leaves
// a symbolic destination of a pattern alone, and so do we (it stays symbolic, naming origin/main).
TEST(FetchRefPlan, APatternNeverOverwritesASymbolicDestination) {
    World world({});
    const ts::TempRepo& ours = world.clone->repo;
    const ts::TempRepo theirs = world.twin();
    ts::git_in(world.upstream.bare, {"update-ref", "refs/heads/HEAD", "refs/heads/topic"});
    ASSERT_EQ(ours.git({"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main");

    const auto result = run_command(ours.path(), fetch("origin"));
    const auto git = theirs.git_result({"fetch", "origin"});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    EXPECT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
    EXPECT_EQ(observed(ours), observed(theirs));
    EXPECT_EQ(ours.git({"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main");
}
