// A push where remote.<name>.push decides where the branch goes, each against `git push` on a
// twin: the same upstream copied, the same clone. What those refspecs map goes where git sends
// it (short names, negative refspecs, a publish); where they do not map the current branch,
// git pushes only what they map and nothing of it, so the push says so and sends nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "../remotes/remote_test_support.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

struct Shape {
    const char* name;
    std::vector<Args> setup;  // git commands in the clone, on main
    bool publish = false;     // Publish of topic (git push -u origin topic)
    // We send nothing and say so, where git sends only other branches (never main's commit).
    bool refused = false;
};

std::string refs_of(const fs::path& repo, const std::string& pattern = "") {
    Args args{"for-each-ref", "--format=%(refname) %(objectname)"};
    if (!pattern.empty()) args.push_back(pattern);
    return ts::git_in(repo, args).out;
}

// The lines of a for-each-ref listing that name `id`.
std::string naming(const std::string& listing, const std::string& id) {
    std::string out;
    std::size_t at = 0;
    while (at < listing.size()) {
        const std::size_t end = std::min(listing.find('\n', at), listing.size());
        const std::string line = listing.substr(at, end - at);
        if (line.ends_with(" " + id)) out += line + "\n";
        at = end + 1;
    }
    return out;
}

// Upstream main and topic; the clone (and its twin) with a commit of their own on each.
struct Twins {
    ts::TempDir root{"push-refspecs"};
    Upstream upstream{root.path()};
    ts::TempDir twin_root{"push-refspecs-twin"};
    fs::path twin_bare = twin_root.path() / "r.git";
    std::optional<Clone> ours;
    std::optional<Clone> theirs;

    explicit Twins(const Shape& shape) {
        upstream.work.branch("topic", "main");
        upstream.work.git({"push", "-q", "origin", "topic"});
        fs::copy(upstream.bare, twin_bare, fs::copy_options::recursive);
        ours.emplace(upstream, upstream.bare.string());
        theirs.emplace(upstream, twin_bare.string());
        for (Clone* clone : {&*ours, &*theirs}) {
            clone->repo.git({"checkout", "-q", "-b", "topic", "origin/topic"});
            clone->repo.commit_file("t.txt", "t\n", "topic work");
            clone->repo.checkout(shape.publish ? "topic" : "main");
            if (!shape.publish) clone->repo.commit_file("m.txt", "m\n", "main work");
            for (const auto& args : shape.setup) clone->repo.git(args);
        }
    }
};

void check(const Shape& shape) {
    SCOPED_TRACE(shape.name);
    Twins twins(shape);
    const std::string bare_before = refs_of(twins.upstream.bare);
    const std::string main_tip = twins.ours->repo.rev_parse("main");
    const auto result = run_command(twins.ours->path(), push(sc::PushMode::Default, shape.publish));
    const auto git = twins.theirs->repo.git_result(shape.publish ? Args{"push", "-q", "-u", "origin", "topic"}
                                                                 : Args{"push", "-q"});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    if (shape.refused) {
        ASSERT_FALSE(result) << "we pushed";
        EXPECT_NE(result.error().display().find("does not send the current branch main anywhere"), std::string::npos)
            << result.error().display();
        EXPECT_EQ(refs_of(twins.upstream.bare), bare_before);
        // git sent nothing of main either: no reference of the twin names main's commit.
        EXPECT_EQ(refs_of(twins.twin_bare).find(main_tip), std::string::npos) << refs_of(twins.twin_bare);
        return;
    }
    ASSERT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
    // git also sends the other branches the refspecs map; only the current one goes from here.
    const std::string pushed = twins.ours->repo.head();
    EXPECT_EQ(naming(refs_of(twins.upstream.bare), pushed), naming(refs_of(twins.twin_bare), pushed));
    EXPECT_EQ(naming(refs_of(twins.ours->path(), "refs/remotes"), pushed),
              naming(refs_of(twins.theirs->path(), "refs/remotes"), pushed));
    EXPECT_EQ(twins.ours->repo.git_result({"config", "--get-regexp", "^branch\\."}).out,
              twins.theirs->repo.git_result({"config", "--get-regexp", "^branch\\."}).out);
}

}  // namespace

TEST(PushRefspecs, OnlyWhatRemotePushMapsGoes) {
    const std::vector<Shape> shapes = {
        {"a refspec for topic alone, on main", {{"config", "remote.origin.push", "refs/heads/topic:refs/heads/x"}},
         false, true},
        {"every branch but main",
         {{"config", "remote.origin.push", "refs/heads/*:refs/heads/*"},
          {"config", "--add", "remote.origin.push", "^refs/heads/main"}},
         false, true},
        {"every branch but main, push.default nothing",
         {{"config", "push.default", "nothing"},
          {"config", "remote.origin.push", "refs/heads/*:refs/heads/*"},
          {"config", "--add", "remote.origin.push", "^refs/heads/main"}},
         false, true},
        {"short source and destination", {{"config", "remote.origin.push", "main:y"}}},
        {"HEAD as the source", {{"config", "remote.origin.push", "HEAD:refs/heads/z"}}},
        {"a pattern beside a negative refspec for another branch",
         {{"config", "remote.origin.push", "refs/heads/*:refs/heads/users/me/*"},
          {"config", "--add", "remote.origin.push", "^refs/heads/topic"}}},
        {"the first refspec that maps main",
         {{"config", "remote.origin.push", "refs/heads/topic:refs/heads/x"},
          {"config", "--add", "remote.origin.push", "refs/heads/main:refs/heads/w"}}},
        {"publish of a branch a negative refspec names: mapped all the same",
         {{"config", "remote.origin.push", "refs/heads/*:refs/heads/users/me/*"},
          {"config", "--add", "remote.origin.push", "^refs/heads/topic"}},
         true},
    };
    for (const auto& shape : shapes) check(shape);
}
