// References a remote lists under names git refuses are never created here: a remote whose
// reference files carry such names (git itself never lists them; libgit2 reads them, and its
// local transport fails the whole fetch on one), fetched over a folder path and a file:// URL:
// each is skipped with git's warning and the rest is fetched. The names git refuses are one
// rule (ref_names.hpp).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../operations/runner_test_support.hpp"
#include "remote_test_support.hpp"
#include "test_support/advertising_server.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

TEST(FunnyRefs, ARemotesRefusedNamesAreSkippedWithGitsWarning) {
    const std::vector<std::string> funny = {"refs/tags/t\x7f", "refs/heads/b\x7f" "x", "refs/heads/a..b",
                                            "refs/heads/\x01x",    "refs/heads/@{1}",      "refs/heads/end.",
                                            "refs/heads/.hidden",  "refs/heads/q?"};
    const std::string packed_funny = "refs/heads/pk..x";  // in packed-refs
    for (const bool file_scheme : {false, true}) {
        SCOPED_TRACE(file_scheme ? "file://" : "path");
        ts::TempDir root("served");
        Upstream upstream(root.path());
        const std::string url = file_scheme ? file_url(upstream.bare) : upstream.bare.string();
        Clone ours(upstream, url);
        Clone theirs(upstream, url);
        upstream.advance("main", "c.txt");
        const std::string tip = upstream.rev("main");
        for (const auto& name : funny) std::ofstream(upstream.bare / name) << tip << "\n";
        {
            std::ifstream in(upstream.bare / "packed-refs");
            std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (const auto at = packed.find(" sorted"); at != std::string::npos) packed.erase(at, 7);
            std::ofstream(upstream.bare / "packed-refs") << packed << tip << " " << packed_funny << "\n";
        }
        // The tag rule of a mirror's refspecs takes every name there is.
        for (Clone* clone : {&ours, &theirs})
            clone->repo.git({"config", "--add", "remote.origin.fetch", "+refs/tags/*:refs/tags/*"});

        runner_test::ScopedLogCapture capture(transfer_loggers());
        const auto fetched = run_command(ours.path(), fetch());
        ASSERT_TRUE(fetched) << fetched.error();
        theirs.repo.git({"-c", "protocol.file.allow=always", "fetch", "-q", "origin"});
        const auto refs = [](const Clone& c) { return c.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}); };
        EXPECT_EQ(refs(ours), refs(theirs));
        for (const auto& name : funny) EXPECT_FALSE(fs::exists(ours.repo.git_dir() / name)) << name;
        EXPECT_EQ(capture->count("Ignoring funny ref 'refs/tags/t\\x7f' locally"), 1u);
        EXPECT_EQ(capture->count("Ignoring funny ref"), funny.size() + 1);
        EXPECT_EQ(capture->count("Ignoring funny ref 'refs/heads/\\x01x' locally"), 1u);
        // What the fetch did bring is there as after git's.
        EXPECT_EQ(ours.repo.rev_parse("origin/main"), tip);
    }
}

// The same names from a server over HTTP (git's own servers never list them; this one does).
TEST(FunnyRefs, AServersRefusedNamesAreSkippedOverHttp) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    Clone clone(upstream, upstream.bare.string());
    const std::string tip = clone.repo.head();  // an object the clone has: nothing to download
    auto server = ts::AdvertisingServer::listing(
        {{tip, "HEAD"}, {tip, "refs/heads/main"}, {tip, "refs/heads/b\x7f" "x"}, {tip, "refs/tags/t\x7f"}}, root.path());
    clone.repo.git({"remote", "set-url", "origin", server.url_for("r.git")});
    clone.repo.git({"config", "--add", "remote.origin.fetch", "+refs/tags/*:refs/tags/*"});
    const std::string before = clone.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});

    runner_test::ScopedLogCapture capture(transfer_loggers());
    const auto fetched = run_command(clone.path(), fetch());
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(clone.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}), before);
    EXPECT_FALSE(fs::exists(clone.repo.git_dir() / "refs/tags/t\x7f"));
    EXPECT_FALSE(fs::exists(clone.repo.git_dir() / "refs/remotes/origin/b\x7f" "x"));
    EXPECT_EQ(capture->count("Ignoring funny ref"), 2u);
}
