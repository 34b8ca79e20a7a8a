// A push is not refused for what the remote already has: a branch of the remote whose commit
// git accepts but libgit2 cannot parse whole (an author line without an e-mail) is one of the
// tips the push leaves out of its pack, never a reason to fail it. Over a folder path and over
// HTTP, against `git push` from a twin clone.
#include <gtest/gtest.h>

#include "../remotes/remote_test_support.hpp"

using namespace remote_test;

namespace {

const sc::AuthenticatedAccount kAccount{"127.0.0.1", kHttpUser};

// A commit on top of main whose author and committer have no e-mail, as the branch `odd`.
void add_branch_without_email(const Upstream& upstream) {
    const std::string tree = upstream.rev("main^{tree}");
    const std::string parent = upstream.rev("main");
    const std::string body = "tree " + tree + "\nparent " + parent +
                             "\nauthor a 1700000000 +0000\ncommitter a 1700000000 +0000\n\nno e-mail\n";
    auto made = ts::run_process({"git", "hash-object", "-t", "commit", "--literally", "-w", "--stdin"},
                                [&] {
                                    auto options = ts::git_options(upstream.bare);
                                    options.stdin_data = body;
                                    return options;
                                }());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string id = made.out.substr(0, 40);
    ts::git_in(upstream.bare, {"update-ref", "refs/heads/odd", id});
}

}  // namespace

TEST(PushPastAdvertisedTips, AnUnparseableCommitOnAnotherBranchDoesNotFailThePush) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    add_branch_without_email(upstream);
    ts::GitHttpServer server{root.path(), kHttpUser, kHttpPassword};
    MemoryCredentials credentials;
    credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
    const std::string http = server.url_for("r.git");
    // git's twin signs in through the URL; ours with the account.
    const std::string http_signed_in = "http://" + std::string(kHttpUser) + ":" + kHttpPassword + "@" + http.substr(7);
    for (const auto& [url, twin_url] : {std::pair{upstream.bare.string(), upstream.bare.string()},
                                        std::pair{http, http_signed_in}}) {
        SCOPED_TRACE(url);
        Clone ours(upstream, url);
        Clone theirs(upstream, twin_url);
        ASSERT_FALSE(ours.repo.rev_parse("refs/remotes/origin/odd").empty());
        const std::string file = url == http ? "over-http.txt" : "over-a-path.txt";
        for (Clone* clone : {&ours, &theirs}) clone->repo.commit_file(file, "x\n", "ours");
        const auto result = run_command(ours.path(), push(), {kAccount});
        ASSERT_EQ(result, Result<RunOutcome>(RunOutcome::Completed)) << (result ? "" : result.error().display());
        EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());
        EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), ours.repo.head());
        // git pushes the same (the twin's commit is ours, so its push has nothing left to send).
        const auto git = theirs.repo.git_result({"push", "-q", "origin", "main"});
        EXPECT_EQ(git.exit_code, 0) << git.err;
        EXPECT_EQ(ts::git_in(upstream.bare, {"fsck", "--connectivity-only", "--no-dangling"}).exit_code, 0);
    }
}
