// A push that libgit2 writes straight into a repository on this computer keeps the rules that
// repository's receive-pack keeps (receive.*), compared with `git push` into the same repository.
#include <gtest/gtest.h>

#include <random>

#include "../remotes/remote_test_support.hpp"
#include "git_logic/remotes/local_receive_rules.hpp"
#include "git_logic/repository/open_repository.hpp"

using namespace remote_test;

namespace {

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so a pack
// holding them stays about n bytes long; a repetitive file of the same size could shrink below the
// limit under test.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Each case gets a fresh upstream and clone. Our push goes first, then git's into the same bare
// repository, and each result is checked against its own column, so a case states both outcomes
// independently.
TEST(LocalReceiveRules, APushKeepsTheReceivingRepositorysSettingsAsGitReceivePack) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;  // of the receiving repository
        bool file_url;
        bool rewrite;        // our main is rewritten: a forced push, not a fast-forward
        std::size_t blob;    // bytes of a random file in the pushed commit
        const char* refusal; // the start of our refusal; nothing: the push lands, as git's
        const char* git_says;  // what git's refusal says; nothing: git's push lands
    };
    // Sizes are chosen well clear of the limits: the 8192 byte file exceeds 1k (1024 bytes) and
    // fits easily in 1m (1048576 bytes), so pack overhead cannot change the outcome.
    const std::vector<Case> cases = {
        {"denyNonFastForwards, forced, file://", {{"receive.denyNonFastForwards", "true"}}, true, true, 0,
         "[remote rejected] main -> main (non-fast-forward): ", "(non-fast-forward)"},
        {"denyNonFastForwards, forced, plain path", {{"receive.denyNonFastForwards", "true"}}, false, true, 0,
         "[remote rejected] main -> main (non-fast-forward): ", "(non-fast-forward)"},
        {"denyNonFastForwards, a fast-forward", {{"receive.denyNonFastForwards", "true"}}, true, false, 0, nullptr, nullptr},
        {"denyNonFastForwards false, forced", {{"receive.denyNonFastForwards", "false"}}, true, true, 0, nullptr, nullptr},
        {"maxInputSize below the pack", {{"receive.maxInputSize", "1k"}}, false, false, 8192,
         "[remote rejected] main -> main (unpacker error): pack exceeds maximum allowed size", "(unpacker error)"},
        {"maxInputSize above the pack", {{"receive.maxInputSize", "1m"}}, true, false, 8192, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("upstream");
        Upstream upstream(root.path());
        for (const auto& [key, value] : c.settings) ts::git_in(upstream.bare, {"config", key, value});
        Clone ours(upstream, c.file_url ? file_url(upstream.bare) : upstream.bare.string());
        // Dropping the tip before committing makes our main a sibling of the upstream's: the old
        // tip is no longer an ancestor, so the push cannot be a fast-forward.
        if (c.rewrite) ours.repo.git({"reset", "-q", "--hard", "HEAD~1"});
        if (c.blob) ours.repo.write_file("big.bin", random_bytes(c.blob));
        ours.repo.write_file("ours.txt", "o\n");
        ours.repo.commit_all("ours");
        const std::string before = upstream.rev("refs/heads/main");
        // The full listing also catches a reference that a refused push would create or move
        // besides main.
        const std::string refs_before = ts::run_process({"git", "for-each-ref"}, ts::git_options(upstream.bare)).out;

        // The clone is fresh, so its origin/main equals the upstream's tip and the lease holds; a
        // refusal then comes from the receiving repository's setting.
        auto r = run_command(ours.path(), push(c.rewrite ? sc::PushMode::ForceWithLease : sc::PushMode::Default));
        if (c.refusal) {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().is_refusal()) << r.error();
            EXPECT_TRUE(r.error().display().starts_with(c.refusal)) << r.error().display();
            EXPECT_EQ(ts::run_process({"git", "for-each-ref"}, ts::git_options(upstream.bare)).out, refs_before);
            // A refused push must leave the tracking reference alone too, or the clone would
            // believe the upstream had taken the commit.
            EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), before);
        } else {
            ASSERT_EQ(r, Result<RunOutcome>(RunOutcome::Completed));
            EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());
            // Without this, git would find its commit already there and succeed without testing
            // the setting. update-ref does not go through receive-pack, so denyNonFastForwards
            // does not stop the rewind.
            ts::git_in(upstream.bare, {"update-ref", "refs/heads/main", before});  // back, for git's turn
        }
        // git, into the same repository as it was.
        const auto git_push = ours.repo.git_result({"push", c.rewrite ? "-f" : "-q", "origin", "main:main"});
        // The forced cases pass -f because git would otherwise reject the non-fast-forward on the
        // pushing side, before receive-pack could apply its rule.
        if (c.git_says) {
            EXPECT_NE(git_push.exit_code, 0);
            EXPECT_TRUE(contains(git_push.err, std::string("[remote rejected] main -> main ") + c.git_says)) << git_push.err;
            EXPECT_EQ(upstream.rev("refs/heads/main"), before);
        } else {
            EXPECT_EQ(git_push.exit_code, 0) << git_push.err;
        }
    }
}

// Checks this push cannot make are refused naming the setting, and nothing moves.
TEST(LocalReceiveRules, ObjectChecksItCannotMakeAreRefusedNamingTheSetting) {
    // One key is set per round, so the message must name the key that is actually in force, not a
    // fixed one.
    for (const char* key : {"receive.fsckObjects", "transfer.fsckObjects"}) {
        SCOPED_TRACE(key);
        ts::TempDir root("upstream");
        Upstream upstream(root.path());
        ts::git_in(upstream.bare, {"config", key, "true"});
        Clone ours(upstream, file_url(upstream.bare));
        // An ordinary fast-forward, leaving the object check as the reason to refuse.
        ours.repo.commit_file("ours.txt", "o\n", "ours");
        const std::string before = upstream.rev("refs/heads/main");
        auto r = run_command(ours.path(), push());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_refusal()) << r.error();
        EXPECT_EQ(r.error().display(), "The repository at " + upstream.bare.string() + " checks every object a push sends (" +
                                           key + "), and a push to a repository on this computer is written without "
                                           "that check. Push with git instead, or through a server (ssh or http).");
        EXPECT_EQ(upstream.rev("refs/heads/main"), before);
    }
}

// A deletion (no push of the page sends one yet) is refused under receive.denyDeletes as git's is.
TEST(LocalReceiveRules, DeletingABranchUnderDenyDeletes) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    ts::git_in(upstream.bare, {"branch", "topic", "main"});
    Clone ours(upstream, upstream.bare.string());
    auto opened = git_logic::repository::open_repository(ours.path().string());
    ASSERT_TRUE(opened);
    // The empty first string plays the part of the empty source in git's ":topic" below.
    const git_logic::remotes::LocalPushUpdate deletion{"", "refs/heads/topic", std::nullopt};
    // Asked first without the setting, then again with it through the same opened clone: the
    // second answer has to reflect the receiving repository's configuration as it is at that
    // moment.
    EXPECT_EQ(git_logic::remotes::local_receive_refusal(**opened, upstream.bare.string(), deletion), std::nullopt);
    ts::git_in(upstream.bare, {"config", "receive.denyDeletes", "true"});
    EXPECT_EQ(git_logic::remotes::local_receive_refusal(**opened, upstream.bare.string(), deletion),
              "[remote rejected] topic (deletion prohibited): the repository at " + upstream.bare.string() +
                  " denies deleting branches (receive.denyDeletes)");
    // The calls above only ask for a verdict and delete nothing, so topic still exists and git's
    // deletion reaches receive-pack instead of failing on a missing reference.
    const auto git_push = ours.repo.git_result({"push", "origin", ":topic"});
    EXPECT_NE(git_push.exit_code, 0);
    EXPECT_TRUE(contains(git_push.err, "[remote rejected] topic (deletion prohibited)")) << git_push.err;
}
