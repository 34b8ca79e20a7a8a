// A pack that lacks an object moves no reference: every new tip is checked connected before the
// first reference moves, as git's check_connected does, against a server that sends such a pack
// over smart HTTP; git fetch from the same server is the oracle.
#include <gtest/gtest.h>

#include "remote_test_support.hpp"
#include "test_support/pack_server.hpp"

using namespace remote_test;

namespace {

std::string refs_of(const ts::TempRepo& repo) { return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Connectivity, APackThatLacksAnObjectMovesNothing) {
    struct Case {
        const char* name;
        const char* omitted;  // what of the upstream the pack leaves out (a revision), or nothing
        const char* kind;     // how our failure names it
    };
    const std::vector<Case> cases = {
        {"the new commit's blob", "main:new.txt", "blob "},
        {"the new commit's tree", "main^{tree}", "tree "},
        {"the parent of the new tip", "main~1", "commit "},
        {"a blob in a new folder", "main:deep/file.txt", "blob "},
        {"nothing the fetch needs", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("served");
        Upstream upstream(root.path());
        upstream.work.write_file("deep/file.txt", "deep\n");
        upstream.work.commit_all("a new folder");
        upstream.work.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
        const std::string tip = upstream.advance("main", "new.txt");
        const std::string omitted = c.omitted ? upstream.rev(c.omitted) : std::string(40, '3');
        ASSERT_EQ(omitted.size(), 40u);
        auto server = ts::PackServer::short_pack(upstream.bare, omitted);

        // Our clone and git's twin hold the upstream as it was two commits ago.
        ts::TempDir dir("twins");
        ts::git_in(dir.path(), {"clone", "-q", upstream.bare.string(), "ours"});
        ts::TempRepo ours = ts::TempRepo::at(dir.path() / "ours");
        ours.git({"reset", "-q", "--hard", "HEAD~2"});
        ours.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
        ours.git({"reflog", "expire", "--expire=now", "--all"});
        ours.git({"gc", "-q", "--prune=now"});
        ours.git({"remote", "set-url", "origin", server.url_for("r.git")});
        ts::git_in(dir.path(), {"clone", "-q", "--no-local", "ours", "twin"});
        ts::TempRepo twin = ts::TempRepo::at(dir.path() / "twin");
        twin.git({"remote", "set-url", "origin", server.url_for("r.git")});
        ASSERT_EQ(ours.rev_parse("origin/main"), twin.rev_parse("origin/main"));
        const std::string before = refs_of(ours);

        const auto result = run_command(ours.path(), fetch());
        const auto git_fetch = twin.git_result({"fetch", "origin"});
        if (!c.omitted) {
            EXPECT_EQ(result, Result<RunOutcome>(RunOutcome::Completed));
            EXPECT_EQ(git_fetch.exit_code, 0) << git_fetch.err;
            EXPECT_EQ(ours.rev_parse("refs/remotes/origin/main"), tip);
            EXPECT_EQ(twin.rev_parse("refs/remotes/origin/main"), tip);
            EXPECT_EQ(ours.git_result({"fsck", "--connectivity-only"}).exit_code, 0);
            continue;
        }
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<sc::BackendError::Git>()) << result.error();
        const std::string text = result.error().get_if<sc::BackendError::Git>()->text;
        EXPECT_TRUE(text.starts_with(server.url_for("r.git") + " did not send all necessary objects: " + c.kind + omitted))
            << text;
        EXPECT_TRUE(contains(text, "Nothing was updated.")) << text;
        EXPECT_EQ(refs_of(ours), before);
        EXPECT_FALSE(std::filesystem::exists(ours.git_dir() / "FETCH_HEAD"));
        // git refuses as well, in the same words, and moves nothing either.
        EXPECT_NE(git_fetch.exit_code, 0);
        EXPECT_TRUE(contains(git_fetch.err, server.url_for("r.git") + " did not send all necessary objects")) << git_fetch.err;
        EXPECT_EQ(twin.rev_parse("refs/remotes/origin/main"), ours.rev_parse("refs/remotes/origin/main"));
    }
}

// The pack of a refused fetch stays in the object folder; a second fetch from the same server
// then needs no new object, yet its tip still reaches the blob the server never sent. git walks
// the new tips against every existing reference, not against what the last pack held, and
// refuses again; so do we, with nothing moved.
TEST(Connectivity, ASecondFetchAfterAShortPackIsRefusedAsWell) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    const std::string before_tip = upstream.rev("main");
    upstream.advance("main", "new.txt");
    const std::string omitted = upstream.rev("main:new.txt");
    auto server = ts::PackServer::short_pack(upstream.bare, omitted);

    ts::TempDir dir("twins");
    ts::git_in(dir.path(), {"clone", "-q", upstream.bare.string(), "ours"});
    ts::TempRepo ours = ts::TempRepo::at(dir.path() / "ours");
    ours.git({"reset", "-q", "--hard", before_tip});
    ours.git({"update-ref", "refs/remotes/origin/main", before_tip});
    ours.git({"reflog", "expire", "--expire=now", "--all"});
    ours.git({"gc", "-q", "--prune=now"});
    ours.git({"remote", "set-url", "origin", server.url_for("r.git")});
    ts::git_in(dir.path(), {"clone", "-q", "--no-local", "ours", "twin"});
    ts::TempRepo twin = ts::TempRepo::at(dir.path() / "twin");
    twin.git({"remote", "set-url", "origin", server.url_for("r.git")});
    const std::string before = refs_of(ours);

    for (const char* round : {"first fetch", "second fetch"}) {
        SCOPED_TRACE(round);
        const auto result = run_command(ours.path(), fetch());
        const auto git_fetch = twin.git_result({"fetch", "origin"});
        EXPECT_NE(git_fetch.exit_code, 0) << git_fetch.err;
        EXPECT_TRUE(contains(git_fetch.err, "did not send all necessary objects")) << git_fetch.err;
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<sc::BackendError::Git>()) << result.error();
        const std::string text = result.error().get_if<sc::BackendError::Git>()->text;
        EXPECT_TRUE(contains(text, " did not send all necessary objects: blob " + omitted)) << text;
        EXPECT_EQ(refs_of(ours), before);
        EXPECT_EQ(twin.rev_parse("refs/remotes/origin/main"), before_tip);
    }
    EXPECT_EQ(ours.git_result({"fsck", "--connectivity-only", "--no-dangling"}).exit_code, 0);
}
