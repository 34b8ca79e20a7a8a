// FETCH_HEAD after our fetch, byte for byte as `git fetch` writes it on a twin clone: object ids,
// merge marks and descriptions, over a folder path, a file:// URL and HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "git_logic/remotes/fetch_head.hpp"
#include "remote_test_support.hpp"

using namespace remote_test;

namespace {

const sc::AuthenticatedAccount kLoopbackAccount{"127.0.0.1", kHttpUser};

std::string fetch_head_of(const ts::TempRepo& repo) {
    std::ifstream in(repo.git_dir() / "FETCH_HEAD", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(FetchHead, EqualsGitFetch) {
    enum class Transport { Path, FileUrl, Http };
    using Args = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string remote;      // "" fetches the current branch's remote
        std::vector<Args> setup;  // run in both clones before the fetch
    };
    const std::vector<Case> cases = {
        {"the current branch's remote, named", "origin", {}},
        {"the current branch's remote, by default", "", {}},
        {"another remote", "other", {}},
        {"all tags (tagOpt --tags)", "origin", {{"config", "remote.origin.tagOpt", "--tags"}}},
        {"two merge values, one short",
         "origin",
         {{"config", "branch.main.merge", "topic"}, {"config", "--add", "branch.main.merge", "refs/heads/a/b"}}},
        {"a first refspec that is no pattern, no upstream",
         "origin",
         {{"config", "--unset-all", "branch.main.merge"},
          {"config", "remote.origin.fetch", "+refs/heads/topic:refs/remotes/origin/topic"},
          {"config", "--add", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"}}},
        {"an upstream no refspec takes",
         "origin",
         {{"config", "remote.origin.fetch", "+refs/heads/topic:refs/remotes/origin/topic"}}},
        {"no refspec, no upstream: the remote's HEAD",
         "origin",
         {{"config", "--unset-all", "remote.origin.fetch"}, {"config", "--unset-all", "branch.main.merge"}}},
    };
    for (const Transport transport : {Transport::Path, Transport::FileUrl, Transport::Http}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(transport == Transport::Path      ? "path"
                                     : transport == Transport::FileUrl ? "file://"
                                                                       : "http") +
                         ", " + c.name);
            ts::TempDir root("served");
            Upstream upstream(root.path());
            std::optional<ts::GitHttpServer> server;
            MemoryCredentials credentials;
            std::string url = transport == Transport::FileUrl ? file_url(upstream.bare) + "/" : upstream.bare.string();
            std::string git_url = url;
            if (transport == Transport::Http) {
                server.emplace(root.path(), kHttpUser, kHttpPassword);
                credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
                url = server->url_for("r.git");
                git_url = "http://" + std::string(kHttpUser) + ":" + kHttpPassword + "@127.0.0.1:" +
                          std::to_string(server->port()) + "/r.git";
            }
            auto& work = upstream.work;
            work.branch("topic", "main~1");
            work.branch("a/b", "main");
            work.git({"push", "-q", "origin", "topic", "a/b"});
            Clone ours(upstream, url);
            Clone theirs(upstream, git_url);
            ours.repo.git({"remote", "add", "other", url});
            theirs.repo.git({"remote", "add", "other", git_url});
            for (const auto& args : c.setup) {
                ours.repo.git(args);
                theirs.repo.git(args);
            }
            // Tags of commits the clones have, and of one the fetch brings.
            work.git({"tag", "-a", "-m", "old", "v-old", "main~1"});
            work.git({"tag", "light", "main"});
            upstream.advance("main", "c.txt");
            work.git({"tag", "-a", "-m", "new", "v-new", "main"});
            work.git({"push", "-q", "origin", "--tags"});

            ASSERT_EQ(run_command(ours.path(), fetch(c.remote), {kLoopbackAccount}),
                      Result<RunOutcome>(RunOutcome::Completed));
            theirs.repo.git(c.remote.empty() ? Args{"fetch", "-q"} : Args{"fetch", "-q", c.remote});
            EXPECT_EQ(fetch_head_of(ours.repo), fetch_head_of(theirs.repo));
            EXPECT_NE(fetch_head_of(theirs.repo), "");
            // What FETCH_HEAD names is there, as after git's fetch.
            EXPECT_EQ(ours.repo.git_result({"rev-parse", "--verify", "-q", "FETCH_HEAD^{commit}"}).exit_code, 0);
        }
    }
}

// The URL shown in FETCH_HEAD: as git's transport shows it (no user info), trailing slashes and
// then ".git" cut off.
TEST(FetchHead, UrlAsGitShowsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/srv/r.git", "/srv/r"},
        {"/srv/r.git/", "/srv/r"},
        {"/srv/r/.git", "/srv/r/"},
        {"../r", "../r"},
        {"a.git", "a.git"},
        {"ab.git", "ab"},
        {"file:///srv/r.git//", "file:///srv/r"},
        {"https://user:token@host.example/o/r.git", "https://host.example/o/r"},
        {"https://host.example/o/r@x.git", "https://host.example/o/r@x"},
        {"git@host.example:o/r.git", "host.example:o/r"},
        {"/srv/x@y:z", "/srv/x@y:z"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(git_logic::remotes::fetch_head_url(url), shown) << url;
}

// A branch whose upstream is a local branch (branch.<name>.remote = "."): `git fetch` fetches
// from the repository itself and FETCH_HEAD names the merge references "of .".
TEST(FetchHead, LocalUpstreamEqualsGitFetch) {
    using Args = std::vector<std::string>;
    const std::vector<std::pair<const char*, std::vector<Args>>> cases = {
        {"one merge value", {}},
        {"two merge values, one short", {{"config", "--add", "branch.t.merge", "t"}}},
    };
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        ts::TempDir root("served");
        Upstream upstream(root.path());
        Clone ours(upstream, upstream.bare.string());
        Clone theirs(upstream, upstream.bare.string());
        for (Clone* clone : {&ours, &theirs}) {
            clone->repo.git({"checkout", "-q", "-b", "t"});
            clone->repo.commit_file("t.txt", "t\n", "on t");
            clone->repo.git({"branch", "-q", "--set-upstream-to=main", "t"});
            for (const auto& args : setup) clone->repo.git(args);
        }
        ASSERT_EQ(run_command(ours.path(), fetch("")), Result<RunOutcome>(RunOutcome::Completed));
        theirs.repo.git({"fetch", "-q"});
        ASSERT_EQ(ours.repo.rev_parse("t"), theirs.repo.rev_parse("t"));  // twins: fixed dates
        EXPECT_NE(fetch_head_of(theirs.repo), "");
        EXPECT_EQ(fetch_head_of(ours.repo), fetch_head_of(theirs.repo));
    }
}
