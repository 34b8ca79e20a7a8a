// Where remote.<name>.push sends the current branch once the remote has listed its references,
// each against `git push` on a twin (the same upstream copied, the same clone): HEAD is the
// branch pushed, a short destination names what the remote has (a branch, a tag, any other
// reference), and an update git rejects is a failure that names the reference.
#include <gtest/gtest.h>

#include <filesystem>

#include "../remotes/remote_test_support.hpp"
#include "test_support/git_http_server.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

struct Case {
    const char* name;
    std::vector<Args> setup;  // git commands in the clone (and its twin)
    bool rewrite = false;     // the clone's main no longer contains the upstream's
    // What our failure says (and git's standard error too); nullptr: both succeed.
    const char* refused = nullptr;
    bool http = false;  // both pushes go through git http-backend on loopback
};

std::string refs_of(const fs::path& repo) {
    return ts::git_in(repo, {"for-each-ref", "--format=%(refname) %(objecttype) %(objectname) %(symref)"}).out;
}

// Upstream with a branch z, tags x and z and a reference refs/remotes/y, all on its first
// commit; the clone and its twin each with a commit of their own on main.
struct Twins {
    ts::TempDir root{"push-matching"};
    Upstream upstream{root.path()};
    ts::TempDir twin_root{"push-matching-twin"};
    fs::path twin_bare = twin_root.path() / "r.git";
    std::optional<Clone> ours;
    std::optional<Clone> theirs;
    std::optional<ts::GitHttpServer> server;
    std::optional<ts::GitHttpServer> twin_server;
    std::optional<MemoryCredentials> credentials;

    explicit Twins(const Case& c) {
        upstream.work.git({"push", "-q", "origin", "HEAD~1:refs/heads/z", "HEAD~1:refs/tags/x", "HEAD~1:refs/tags/z",
                           "HEAD~1:refs/remotes/y"});
        fs::copy(upstream.bare, twin_bare, fs::copy_options::recursive);
        ours.emplace(upstream, upstream.bare.string());
        theirs.emplace(upstream, twin_bare.string());
        for (Clone* clone : {&*ours, &*theirs}) {
            if (c.rewrite) clone->repo.git({"reset", "-q", "--hard", "HEAD~1"});
            clone->repo.commit_file("m.txt", "m\n", "main work");
            for (const auto& args : c.setup) clone->repo.git(args);
        }
        if (!c.http) return;
        server.emplace(root.path(), kHttpUser, kHttpPassword);
        twin_server.emplace(twin_root.path(), kHttpUser, kHttpPassword);
        credentials.emplace();
        credentials->put("127.0.0.1", kHttpUser, kHttpPassword);
        ours->repo.git({"remote", "set-url", "origin", server->url_for("r.git")});
        // git is given the account in the URL; ours comes from the signed-in account.
        std::string twin_url = twin_server->url_for("r.git");
        twin_url.insert(twin_url.find("//") + 2, std::string(kHttpUser) + ":" + kHttpPassword + "@");
        theirs->repo.git({"remote", "set-url", "origin", twin_url});
    }
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    Twins twins(c);
    const std::string bare_before = refs_of(twins.upstream.bare);
    const auto result = run_command(twins.ours->path(), push(), {sc::AuthenticatedAccount{"127.0.0.1", kHttpUser}});
    const auto git = twins.theirs->repo.git_result({"push"});
    if (c.refused) {
        EXPECT_NE(git.exit_code, 0) << "git pushed";
        EXPECT_NE(git.err.find(c.refused), std::string::npos) << git.err;
        ASSERT_FALSE(result) << "we pushed";
        EXPECT_NE(result.error().display().find(c.refused), std::string::npos) << result.error().display();
        EXPECT_EQ(refs_of(twins.upstream.bare), bare_before);
    } else {
        ASSERT_EQ(git.exit_code, 0) << git.err;
        ASSERT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
    }
    EXPECT_EQ(refs_of(twins.upstream.bare), refs_of(twins.twin_bare));
    EXPECT_EQ(refs_of(twins.ours->path()), refs_of(twins.theirs->path()));
}

}  // namespace

TEST(PushRefMatching, HeadIsTheBranchPushed) {
    const std::vector<Case> cases = {
        {"HEAD", {{"config", "remote.origin.push", "HEAD"}}},
        {"+HEAD over a rewritten main", {{"config", "remote.origin.push", "+HEAD"}}, true},
        {"HEAD over a rewritten main, unforced", {{"config", "remote.origin.push", "HEAD"}}, true, "non-fast-forward"},
        {"main alone", {{"config", "remote.origin.push", "main"}}},
        {"HEAD:HEAD names a branch HEAD, as git's", {{"config", "remote.origin.push", "HEAD:HEAD"}}},
        {"+HEAD over a rewritten main, http", {{"config", "remote.origin.push", "+HEAD"}}, true, nullptr, true},
    };
    for (const auto& c : cases) check(c);
}

TEST(PushRefMatching, ShortDestinationsNameWhatTheRemoteHas) {
    const std::vector<Case> cases = {
        {"a short name of another kind of reference", {{"config", "remote.origin.push", "main:y"}}},
        {"a short name of a tag", {{"config", "remote.origin.push", "main:x"}}, false, "already exists"},
        {"a short name of a tag, forced", {{"config", "remote.origin.push", "+main:x"}}},
        {"a full tag name", {{"config", "remote.origin.push", "main:refs/tags/x"}}, false, "already exists"},
        {"a short name of a branch and a tag", {{"config", "remote.origin.push", "main:z"}}, false,
         "dst refspec z matches more than one"},
        {"a short name of nothing yet", {{"config", "remote.origin.push", "main:q"}}},
        {"a full name of nothing yet", {{"config", "remote.origin.push", "main:refs/remotes/nope"}}},
        {"a short name of another kind of reference, http", {{"config", "remote.origin.push", "main:y"}}, false,
         nullptr, true},
        {"a short name of a tag, http", {{"config", "remote.origin.push", "main:x"}}, false, "already exists", true},
        {"a short name of a branch and a tag, http", {{"config", "remote.origin.push", "main:z"}}, false,
         "dst refspec z matches more than one", true},
        {"a short source naming a branch and a tag",
         {{"checkout", "-q", "-b", "z"}, {"config", "remote.origin.push", "z:w"}}, false,
         "src refspec z matches more than one"},
    };
    for (const auto& c : cases) check(c);
}

// A remote branch named HEAD (git's `HEAD:HEAD` makes one) is never fetched into the symbolic
// refs/remotes/origin/HEAD, nor written to FETCH_HEAD, as with git fetch.
TEST(PushRefMatching, AFetchLeavesTheSymbolicRemoteHeadAlone) {
    Twins twins(Case{"HEAD:HEAD", {}});
    twins.upstream.work.git({"push", "-q", "origin", "HEAD:refs/heads/HEAD"});
    fs::remove_all(twins.twin_bare);
    fs::copy(twins.upstream.bare, twins.twin_bare, fs::copy_options::recursive);
    ASSERT_EQ(run_command(twins.ours->path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
    twins.theirs->repo.git({"fetch", "-q"});
    EXPECT_EQ(refs_of(twins.ours->path()), refs_of(twins.theirs->path()));
    EXPECT_EQ(twins.ours->repo.git({"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main");
    const auto fetch_head = [](const Clone& clone) {
        std::string text = clone.repo.read_file(".git/FETCH_HEAD");
        // The URLs differ (the twin's bare repository): compared up to them.
        for (std::size_t at = 0; (at = text.find("' of ", at)) != std::string::npos;) {
            const std::size_t end = text.find('\n', at);
            text.erase(at + 5, end - at - 5);
            at += 5;
        }
        return text;
    };
    EXPECT_EQ(fetch_head(*twins.ours), fetch_head(*twins.theirs));
}
