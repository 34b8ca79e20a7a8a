// Where fetch and push go, for many shapes of remote and branch configuration, against what
// `git fetch` and `git push` do in a twin world: the same bare repositories A, B and C and the
// same clone w (of A), copied before the shape's configuration is written. Compared: every
// reference of every bare repository, and the clone's remote-tracking references.
#include <gtest/gtest.h>

#include <fstream>

#include "remote_test_support.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

// command_of turns each value into the command our side runs. ForcePush differs from Push only in
// its mode, ForceWithLease, and Publish only in the flag that rows pair with git's -u.
enum class Action { Fetch, Push, ForcePush, Publish };

// One row of a test table. check_shape applies setup to both worlds, then runs action through our
// code in one and git's arguments in the other. The rows are aggregate initialisers, so the order
// of the members is the order of the values in every table below, and a row that expects success
// can leave out the last two.
struct Shape {
    const char* name;
    // Each inner list is what follows the word git, so a row can start with -C to work in another
    // repository, as the tagOpt row does to make a tag in A.git. The placeholders are filled in
    // separately for each world.
    std::vector<std::vector<std::string>> setup;  // git commands in w; "{root}" and "{http}" are the world's
    Action action;
    std::string remote;            // what the command names ("": as git fetch / git push pick it)
    // This need not be a word for word translation of action and remote: the publish row leaves
    // remote empty while git is told B, so that our own choice of the push remote is what gets
    // tested.
    std::vector<std::string> git;  // the same with git, in w
    bool refused = false;          // both refuse and nothing changes
    // Looked for as a substring of our error's display text. Left at its default it matches any
    // text, and the row then checks only that both sides refuse.
    std::string reason = {};       // part of our refusal's text
};

// git in `dir`, with the dates pinned: what a shape's set-up writes (an annotated tag) is written
// the same in both twins, however far apart in time the two set-ups run.
ts::ProcessResult git_at(const fs::path& dir, std::vector<std::string> args) {
    // git reads -c only ahead of the subcommand, so the program and the setting go in front of
    // what the caller passed: {"fetch", "-q"} runs as git -c protocol.file.allow=always fetch -q.
    args.insert(args.begin(), {"git", "-c", "protocol.file.allow=always"});
    auto options = ts::git_options(dir);
    // Seconds since the epoch and a zone, a form git takes as it is. A tag's tagger date comes
    // from the committer variable, while a commit's id depends on both.
    options.env["GIT_AUTHOR_DATE"] = std::to_string(ts::kTestEpoch) + " +0000";
    options.env["GIT_COMMITTER_DATE"] = std::to_string(ts::kTestEpoch) + " +0000";
    return ts::run_process(args, options);
}

// ASSERT_EQ needs a function that returns void, and it leaves only this one: a failed step marks
// the test as failed, but the caller still goes on to its next step.
void must(const ts::ProcessResult& r, const std::string& what) { ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err; }

// Fills in placeholders, and also turns the paths of one world into those of the other so that
// their observed texts can be compared. The key must not be empty, since an empty one is found at
// every position.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    // The search goes on behind the inserted value, so a value that contains the key is not
    // replaced again. With "{root}/B.git" and "/t/world", the match at 0 gives "/t/world/B.git"
    // and the next search starts at 8.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Seed, three bare copies of it (B with a branch of its own), the clone w of A one commit
// ahead on main with a second branch topic, then A given a branch w has not fetched yet.
void build_world(const fs::path& root) {
    ts::TempRepo seed;
    seed.commit_file("a.txt", "one\n", "first");
    for (const char* name : {"A", "B", "C"}) {
        must(git_at(root, {"clone", "-q", "--bare", seed.path().string(), (root / name).string() + ".git"}), name);
        // git http-backend by default takes pushes only from authenticated users; this setting
        // turns them on for the repository itself.
        must(git_at(root / (std::string(name) + ".git"), {"config", "http.receivepack", "true"}), name);
    }
    // Cloned before fromA is pushed to A below, so w has no tracking reference for that branch and
    // a fetch from A has something to bring.
    must(git_at(root, {"clone", "-q", (root / "A.git").string(), (root / "w").string()}), "clone");
    ts::TempRepo w = ts::TempRepo::at(root / "w");
    // A, B and C all keep main at the seed's commit, so pushing this commit to main is a
    // fast-forward in whichever of them it reaches.
    w.commit_file("b.txt", "two\n", "ahead");
    w.branch("topic");
    must(git_at(seed.path(), {"push", "-q", (root / "A.git").string(), "HEAD:refs/heads/fromA"}), "fromA");
    // fromA and onlyB mark which repository a fetch has read: after a fetch from B, w has
    // refs/remotes/origin/onlyB and no origin/fromA.
    must(git_at(seed.path(), {"push", "-q", (root / "B.git").string(), "HEAD:refs/heads/onlyB"}), "onlyB");
}

// A pre-receive hook that exits nonzero makes git's receiving side reject the whole push before
// any reference moves. It can be installed only after build_world, which itself pushes fromA into
// A.
void refusing_hook(const fs::path& bare) {
    const fs::path hook = bare / "hooks" / "pre-receive";
    fs::create_directories(hook.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before its permissions change and before git could run it.
    std::ofstream(hook) << "#!/bin/sh\necho 'closed' >&2\nexit 1\n";
    // git ignores a hook that is not executable, and pushes to A would then land.
    fs::permissions(hook, fs::perms::owner_all);
}

// What a fetch or push may have changed in a world.
std::string observed(const fs::path& root) {
    std::string out;
    for (const char* name : {"A", "B", "C"})
        out += std::string(name) + ":\n" +
               git_at(root / (std::string(name) + ".git"), {"for-each-ref", "--format=%(refname) %(objectname)"}).out;
    // w's own branches are left out, as the commands under test are not meant to move them.
    // refs/tracking is listed for the rows whose fetch refspec stores there, and refs/tags for the
    // tags a fetch may bring along.
    out += "w:\n" +
           git_at(root / "w", {"for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes", "refs/tracking",
                               "refs/tags"})
               .out;
    // A publish writes branch.topic.remote and branch.topic.merge, which no reference would show.
    // Settings under remote and url stay out: they can hold a server's port, which differs between
    // the worlds.
    out += git_at(root / "w", {"config", "--get-regexp", "^branch\\."}).out;
    return out;
}

sc::RepositoryCommand command_of(const Shape& shape) {
    switch (shape.action) {
        case Action::Fetch: return fetch(shape.remote);
        case Action::Push: return push(sc::PushMode::Default, false, shape.remote);
        case Action::ForcePush: return push(sc::PushMode::ForceWithLease, false, shape.remote);
        case Action::Publish: return push(sc::PushMode::Default, true, shape.remote);
    }
    // Each Action has returned above; this line gives the function a value on the path that the
    // language still allows past the switch.
    return fetch(shape.remote);
}

// Holds host and user only. The password is looked up under the same pair, so the host and user
// given to credentials.put in check_shape must match these.
const sc::AuthenticatedAccount kAccount{"127.0.0.1", kHttpUser};

// Builds one world, copies it, applies the shape's setup to both, then runs our command in the
// first and git in the second. A shape passes when both sides succeed or refuse as the row says
// and the two worlds end up the same.
void check_shape(const Shape& shape) {
    SCOPED_TRACE(shape.name);
    ts::TempDir ours_dir("routes-ours");
    ts::TempDir theirs_dir("routes-git");
    const fs::path ours = ours_dir.path() / "world";
    const fs::path theirs = theirs_dir.path() / "world";
    fs::create_directories(ours);
    build_world(ours);
    // A copy, not a second build, gives both worlds the same object ids whatever dates the commits
    // carry. It also makes the folder theirs, which is why only ours is created above.
    fs::copy(ours, theirs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Each server serves its own world on its own port, so a push over http cannot land in the
    // other twin.
    ts::GitHttpServer ours_server{ours, kHttpUser, kHttpPassword};
    ts::GitHttpServer theirs_server{theirs, kHttpUser, kHttpPassword};
    for (const auto& [root, server] : {std::pair{ours, &ours_server}, std::pair{theirs, &theirs_server}}) {
        // User and password stand in the URL so that git in the twin can log in without a prompt.
        const std::string http =
            "http://" + std::string(kHttpUser) + ":" + kHttpPassword + "@127.0.0.1:" + std::to_string(server->port());
        // The copied clone still names A.git in our world by its absolute path. Without this
        // reset, git in the twin would fetch from and push to our repositories. It runs before the
        // setup, so that a row can still set another URL.
        must(git_at(root / "w", {"remote", "set-url", "origin", (root / "A.git").string()}), "origin");
        refusing_hook(root / "A.git");
        // Taken by value: the shape is const, and the second world needs the placeholders
        // unfilled.
        for (auto args : shape.setup) {
            for (auto& arg : args) arg = replaced(replaced(arg, "{root}", root.string()), "{http}", http);
            must(git_at(root / "w", args), args.front());
        }
    }
    // If the setups already differed, the comparison at the end would prove nothing about fetch or
    // push, so the shape stops here. Paths of the twin are rewritten first, since branch settings
    // may hold them.
    ASSERT_EQ(observed(ours), replaced(observed(theirs), theirs.string(), ours.string()));

    MemoryCredentials credentials;
    credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
    const auto result = run_command(ours / "w", command_of(shape), {kAccount});
    // git runs whatever our result was, so its error text is at hand when our side succeeds where
    // a refusal was expected.
    const auto git = git_at(theirs / "w", shape.git);
    if (shape.refused) {
        // This has to be an ASSERT: the next line reads result.error(), which is there only after
        // a failure.
        ASSERT_FALSE(result) << "git: " << git.err;
        EXPECT_NE(result.error().display().find(shape.reason), std::string::npos) << result.error().display();
        EXPECT_NE(git.exit_code, 0);
    } else {
        // Comparing with a whole Result also fails on a success whose outcome is not Completed.
        // The message reads the error only when there is one.
        EXPECT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
        EXPECT_EQ(git.exit_code, 0) << git.err;
    }
    // Compared after a refusal too. A push to two URLs can land at C and then be refused by A's
    // hook; our C must then have moved just as git's did.
    EXPECT_EQ(observed(ours), replaced(observed(theirs), theirs.string(), ours.string()));
}

}  // namespace

// Push URLs: pushurl, pushInsteadOf, several urls, over a path, file:// and http. A refuses
    // every push by its hook: a push that lands there is a push past it.
TEST(RemoteRoutes, PushUrlsAreTheOnesGitPushesTo) {
    // A.git as a push URL is expected to fail in two ways: over http the hook itself refuses,
    // after C has taken the push, while by local path our error says that the repository has
    // hooks. In the pushInsteadOf row with two URLs, A and C, only C matches the rewrite, so B
    // alone is pushed to; a push to A as well would be refused and fail the row.
    const std::vector<Shape> shapes = {
        {"pushurl a local path", {{"config", "remote.origin.pushurl", "{root}/C.git"}}, Action::Push, "origin",
         {"push", "-q", "origin", "main"}},
        {"pushurl a file:// URL", {{"config", "remote.origin.pushurl", "file://{root}/C.git"}}, Action::Push, "origin",
         {"push", "-q", "origin", "main"}},
        {"pushInsteadOf to a local repository", {{"config", "url.file://{root}/C.git.pushInsteadOf", "{root}/A.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}},
        {"pushurl over http", {{"config", "remote.origin.pushurl", "{http}/C.git"}}, Action::Push, "origin",
         {"push", "-q", "origin", "main"}},
        {"url over http, pushurl a local path",
         {{"remote", "set-url", "origin", "{http}/B.git"}, {"config", "remote.origin.pushurl", "{root}/C.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}},
        {"two urls: a push goes to each",
         {{"remote", "set-url", "origin", "{root}/B.git"}, {"remote", "set-url", "--add", "origin", "{root}/C.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}},
        {"two urls, pushInsteadOf rewrites one: only that one is pushed to",
         {{"remote", "set-url", "--add", "origin", "{root}/C.git"}, {"config", "url.{root}/B.git.pushInsteadOf", "{root}/C.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}},
        {"two push urls, the first a missing repository: nothing is pushed",
         {{"config", "remote.origin.pushurl", "{root}/missing.git"},
          {"config", "--add", "remote.origin.pushurl", "{root}/C.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}, true, "does not appear to be a git repository"},
        {"two push urls, the first missing over http: nothing is pushed",
         {{"config", "remote.origin.pushurl", "{http}/missing.git"},
          {"config", "--add", "remote.origin.pushurl", "{root}/C.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}, true, ""},
        {"two push urls, the second refuses by its hook: the report names where it landed",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "--add", "remote.origin.pushurl", "{http}/A.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}, true, "The push landed at "},
        {"pushurl a local repository whose hook refuses",
         {{"remote", "set-url", "origin", "{root}/C.git"}, {"config", "remote.origin.pushurl", "{root}/A.git"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}, true, "has hooks that a push must run"},
    };
    // An ASSERT inside check_shape ends only that shape, so the rest of the table still runs.
    for (const auto& shape : shapes) check_shape(shape);
}

// The fetch URL and the remote's fetch settings.
TEST(RemoteRoutes, FetchReadsTheUrlAndSettingsGitReads) {
    // Each row leaves a trace in w: onlyB must stay absent when B is the second URL and must
    // appear when insteadOf leads to B; origin/stale has no branch in A and must be pruned; v1
    // tags a commit that w already has, so git would follow the tag were it not for --no-tags.
    const std::vector<Shape> shapes = {
        {"two urls: a fetch reads the first",
         {{"remote", "set-url", "--add", "origin", "{root}/B.git"}}, Action::Fetch, "origin",
         {"fetch", "-q", "origin"}},
        {"insteadOf rewrites the fetch url", {{"config", "url.{root}/B.git.insteadOf", "elsewhere:"},
                                              {"remote", "set-url", "origin", "elsewhere:"}},
         Action::Fetch, "origin", {"fetch", "-q", "origin"}},
        {"fetch.prune", {{"config", "fetch.prune", "true"}, {"update-ref", "refs/remotes/origin/stale", "HEAD"}},
         Action::Fetch, "origin", {"fetch", "-q", "origin"}},
        {"remote.origin.tagOpt --no-tags",
         {{"-C", "{root}/A.git", "tag", "-a", "-m", "v1", "v1", "fromA"}, {"config", "remote.origin.tagOpt", "--no-tags"}},
         Action::Fetch, "origin", {"fetch", "-q", "origin"}},
    };
    for (const auto& shape : shapes) check_shape(shape);
}

// Which remote a plain push and a publish go to, and that a fetch stays with the upstream's.
TEST(RemoteRoutes, PushGoesToThePushRemoteGitPicks) {
    // Most rows name no remote, so the settings decide, with branch.main.pushRemote ahead of
    // remote.pushDefault and that ahead of the upstream's remote. With remotes team and team/x,
    // refs/remotes/team/x/main could be read as branch x/main of team; the push must go to team/x,
    // which is B, and update that reference.
    const std::vector<Shape> shapes = {
        {"branch.main.pushRemote",
         {{"remote", "add", "B", "{root}/B.git"}, {"config", "branch.main.pushRemote", "B"}}, Action::Push, "",
         {"push", "-q"}},
        {"remote.pushDefault",
         {{"remote", "add", "B", "{root}/B.git"}, {"config", "remote.pushDefault", "B"}}, Action::Push, "",
         {"push", "-q"}},
        {"pushRemote before remote.pushDefault",
         {{"remote", "add", "B", "{root}/B.git"}, {"remote", "add", "C", "{root}/C.git"},
          {"config", "remote.pushDefault", "B"}, {"config", "branch.main.pushRemote", "C"}},
         Action::Push, "", {"push", "-q"}},
        {"a fetch stays with the upstream's remote",
         {{"remote", "add", "B", "{root}/B.git"}, {"config", "branch.main.pushRemote", "B"}}, Action::Fetch, "",
         {"fetch", "-q"}},
        {"publish to the push remote",
         {{"remote", "add", "B", "{root}/B.git"}, {"config", "remote.pushDefault", "B"}, {"checkout", "-q", "topic"}},
         Action::Publish, "", {"push", "-q", "-u", "B", "topic"}},
        {"remotes team/x and team",
         {{"remote", "add", "team", "{root}/C.git"}, {"remote", "add", "team/x", "{root}/B.git"},
          {"fetch", "-q", "team"}, {"fetch", "-q", "team/x"}, {"config", "branch.main.remote", "team/x"}},
         Action::Push, "", {"push", "-q"}},
    };
    for (const auto& shape : shapes) check_shape(shape);
}

// Push and fetch refspecs, also those that store outside refs/remotes.
TEST(RemoteRoutes, RefspecsMapAsGitMapsThem) {
    // With the push refspec, main lands in C as refs/heads/users/me/main. In the lease row the
    // setup fetches A's main into refs/tracking/A/main and deletes origin/main, so a lease that
    // looked under the usual name would find nothing. C's main is still at that same first commit,
    // so the lease holds and the push lands.
    const std::vector<Shape> shapes = {
        {"remote.origin.push refspec",
         {{"config", "remote.origin.pushurl", "{root}/C.git"},
          {"config", "remote.origin.push", "refs/heads/*:refs/heads/users/me/*"}},
         Action::Push, "origin", {"push", "-q", "origin", "main"}},
        {"fetch refspec outside refs/remotes: push and fetch",
         {{"config", "remote.origin.pushurl", "{root}/C.git"},
          {"config", "remote.origin.fetch", "+refs/heads/*:refs/tracking/A/*"}},
         Action::Push, "", {"push", "-q"}},
        {"fetch refspec outside refs/remotes: fetch",
         {{"config", "remote.origin.fetch", "+refs/heads/*:refs/tracking/A/*"}}, Action::Fetch, "", {"fetch", "-q"}},
        {"fetch refspec outside refs/remotes: the lease reads the mapped tracking ref",
         {{"config", "remote.origin.pushurl", "{root}/C.git"},
          {"config", "remote.origin.fetch", "+refs/heads/*:refs/tracking/A/*"},
          {"fetch", "-q", "origin"},
          {"update-ref", "-d", "refs/remotes/origin/main"}},
         Action::ForcePush, "origin", {"push", "-q", "--force-with-lease", "origin", "main"}},
    };
    for (const auto& shape : shapes) check_shape(shape);
}

// A local upstream "." and no remote at all.
TEST(RemoteRoutes, NoRemoteToGoToIsRefusedAsGitRefuses) {
    // Setting the upstream to the local branch main stores "." as branch.topic.remote, meaning
    // this very repository. A push then has nowhere to go, while a fetch succeeds and must leave
    // the tracking references as they were.
    const std::vector<Shape> shapes = {
        {"a local upstream '.' is no remote to push to",
         {{"checkout", "-q", "topic"}, {"branch", "-q", "--set-upstream-to=main", "topic"}}, Action::Push, "",
         {"push", "-q"}, true, "there is no remote to push to"},
        {"a local upstream '.' stores nothing",
         {{"checkout", "-q", "topic"}, {"branch", "-q", "--set-upstream-to=main", "topic"}}, Action::Fetch, "",
         {"fetch", "-q"}},
        {"no remote at all", {{"remote", "remove", "origin"}}, Action::Push, "", {"push", "-q"}, true,
         "No configured push destination."},
    };
    for (const auto& shape : shapes) check_shape(shape);
}

// push.default, with a plain `git push` (pushes that land go to C).
TEST(RemoteRoutes, PushDefaultDecidesAsGit) {
    // A pushurl to C changes where the push lands but not the remote, which is still origin, so
    // upstream and simple still check against the upstream. A push remote B is another remote:
    // there upstream refuses, while simple sends main to main. Setting branch.main.merge replaces
    // the value the clone wrote; with --add there are two, main and topic, and both modes refuse.
    // Under matching only main is pushed, as C has no topic.
    const std::vector<Shape> shapes = {
        {"push.default nothing", {{"config", "push.default", "nothing"}}, Action::Push, "", {"push", "-q"}, true,
         "push.default is \"nothing\""},
        {"push.default current: topic, whose upstream is main, goes to topic",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"checkout", "-q", "topic"},
          {"branch", "-q", "--set-upstream-to=origin/main", "topic"}, {"config", "push.default", "current"}},
         Action::Push, "", {"push", "-q"}},
        {"push.default current to a named remote",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "branch.main.merge", "refs/heads/topic"},
          {"config", "push.default", "current"}},
         Action::Push, "origin", {"push", "-q", "origin"}},
        {"push.default upstream: main goes to its upstream topic",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "branch.main.merge", "refs/heads/topic"},
          {"config", "push.default", "upstream"}},
         Action::Push, "", {"push", "-q"}},
        {"push.default upstream: a push remote that is not the upstream's",
         {{"remote", "add", "B", "{root}/B.git"}, {"config", "branch.main.pushRemote", "B"},
          {"config", "push.default", "upstream"}},
         Action::Push, "", {"push", "-q"}, true, "which is not the upstream of your current branch"},
        {"push.default upstream: two merge values",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "--add", "branch.main.merge", "refs/heads/topic"},
          {"config", "push.default", "upstream"}},
         Action::Push, "", {"push", "-q"}, true, "has multiple upstream branches, refusing to push"},
        {"push.default unset (simple): an upstream of another name",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "branch.main.merge", "refs/heads/topic"}},
         Action::Push, "", {"push", "-q"}, true, "does not match the name of your current branch"},
        {"push.default simple: an upstream of another name, the remote named",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "branch.main.merge", "refs/heads/topic"},
          {"config", "push.default", "simple"}},
         Action::Push, "origin", {"push", "-q", "origin"}, true, "does not match the name of your current branch"},
        {"push.default unset (simple): two merge values",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "--add", "branch.main.merge", "refs/heads/topic"}},
         Action::Push, "", {"push", "-q"}, true, "has multiple upstream branches, refusing to push"},
        {"push.default simple: an upstream of the same name",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "push.default", "simple"}}, Action::Push, "",
         {"push", "-q"}},
        {"push.default unset (simple): a branch without an upstream",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"checkout", "-q", "topic"}}, Action::Push, "",
         {"push", "-q"}, true, "has no upstream branch"},
        {"push.default unset (simple): to a push remote, the same name whatever the upstream",
         {{"remote", "add", "B", "{root}/B.git"}, {"config", "branch.main.pushRemote", "B"},
          {"config", "branch.main.merge", "refs/heads/topic"}},
         Action::Push, "", {"push", "-q"}},
        {"push.default matching: the current branch, which the remote has too",
         {{"config", "remote.origin.pushurl", "{root}/C.git"}, {"config", "push.default", "matching"}}, Action::Push,
         "", {"push", "-q"}},
    };
    for (const auto& shape : shapes) check_shape(shape);
}
