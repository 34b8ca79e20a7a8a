// Ahead/behind counts over the commit graph against git rev-list --left-right --count.
#include "git_logic/graph_cache/ahead_behind.hpp"

#include <gtest/gtest.h>

#include "git_logic/graph_cache/graph_walker.hpp"
#include "graph_test_util.hpp"

namespace accel = git_logic::graph_cache;
using read_ops_test::oid;
using shared_contracts::ObjectId;
using test_support::TempDir;
using test_support::TempRepo;

namespace {

// One pair of revision names, given both to git and to the walk. left is the side counted as ahead
// and right the side counted as behind; name only labels a failure.
struct Case {
    const char* name;
    const char* left;
    const char* right;
};

// One repository holding every shape as branches.
TempRepo shapes_repo() {
    // base is c3, and the branches below, apart from orphan, start there, so the shapes share
    // three commits and differ only above them. The order of checkout, commit and merge decides
    // which parent of a merge comes first, and the second-parent and first-parent checks depend on
    // that.
    TempRepo repo;
    repo.commit_file("a.txt", "1\n", "c1");
    repo.commit_empty("c2");
    repo.commit_empty("c3");
    const std::string base = repo.head();
    // Diverged: two ahead, one behind.
    repo.branch("div_up", base);
    repo.branch("div_local", base);
    repo.checkout("div_local");
    repo.commit_empty("dl1");
    repo.commit_empty("dl2");
    repo.checkout("div_up");
    repo.commit_empty("du1");
    // The local branch merged its upstream.
    repo.branch("lm_up", base);
    repo.branch("lm_local", base);
    repo.checkout("lm_up");
    repo.commit_empty("lu1");
    repo.commit_empty("lu2");
    repo.checkout("lm_local");
    repo.commit_empty("ll1");
    repo.commit_empty("ll2");
    // lm_local now has ll1, ll2 and this merge to itself, while lu1 and lu2 are reachable from
    // both sides: 3 ahead, 0 behind.
    repo.merge("lm_up", "Merge upstream");
    // The upstream merged the local branch (local is the second parent).
    repo.branch("um_up", base);
    repo.branch("um_local", base);
    repo.checkout("um_local");
    repo.commit_empty("ul1");
    repo.checkout("um_up");
    repo.commit_empty("uu1");
    repo.commit_empty("uu2");
    // ul1 becomes reachable from um_up, but only through the second parent of this merge. A walk
    // along first parents alone would miss it and report um_local as 1 ahead instead of 0.
    repo.merge("um_local", "Merge local");
    // Criss-cross merges.
    repo.branch("cc_a", base);
    repo.branch("cc_b", base);
    repo.checkout("cc_a");
    const std::string a1 = repo.commit_empty("a1");
    repo.checkout("cc_b");
    const std::string b1 = repo.commit_empty("b1");
    // The merges name the commits a1 and b1, not the branches, because cc_b has already moved on
    // when cc_a merges. Both sides end up containing a1 and b1, which gives two merge bases, and
    // each keeps 2 commits of its own: its merge and its last commit.
    repo.merge(a1, "Merge a1");
    repo.checkout("cc_a");
    repo.merge(b1, "Merge b1");
    repo.commit_empty("a2");
    repo.checkout("cc_b");
    repo.commit_empty("b2");
    // Unrelated histories.
    repo.git({"checkout", "-q", "--orphan", "orphan"});
    repo.commit_empty("o1");
    repo.commit_empty("o2");
    repo.checkout("main");
    // main moves to c4 only after the branches were taken from c3, so main~2 is c2 and main is 1
    // commit past the shared base. HEAD also stays on main, which the tests calling repo.head()
    // rely on.
    repo.commit_empty("c4");
    return repo;
}

// Commits with hand-chosen committer dates (fast-import), for clock skew.
void import_commit(std::string& stream, const std::string& ref, int mark, int from, long long when,
                   int merge = 0) {
    // Marks count from 1, so 0 can stand for "no parent" in from and merge. The data line must
    // give the exact byte length of the message: for mark 12 the message is m12 and the length 3.
    // from is written before merge because fast-import expects that order, and it becomes the
    // first parent.
    const std::string msg = "m" + std::to_string(mark);
    stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    stream += "committer T <t@example.com> " + std::to_string(when) + " +0000\n";
    stream += "data " + std::to_string(msg.size()) + "\n" + msg + "\n";
    if (from) stream += "from :" + std::to_string(from) + "\n";
    if (merge) stream += "merge :" + std::to_string(merge) + "\n";
}

// Commit 3 forks into 4 and 5 (sk_local) and 6 (sk_up); 7 hangs off 1, and 8 merges 6 with 7. By
// date 4 and 7 are older than their parents and 2 is newer than its child, so a walk that takes
// dates as proof of ancestry, or stops early because of them, could miscount.
TempRepo skewed_repo() {
    TempRepo repo;
    std::string s;
    // Base chain whose middle commit is dated far in the future.
    import_commit(s, "refs/heads/base", 1, 0, 1000);
    import_commit(s, "refs/heads/base", 2, 1, 900000);
    import_commit(s, "refs/heads/base", 3, 2, 3000);
    // Local commits dated before the fork point, upstream after it.
    import_commit(s, "refs/heads/sk_local", 4, 3, 500);
    import_commit(s, "refs/heads/sk_local", 5, 4, 600);
    import_commit(s, "refs/heads/sk_up", 6, 3, 4000);
    // An upstream that merged a side branch carrying an old-dated copy of the base.
    import_commit(s, "refs/heads/side", 7, 1, 200);
    import_commit(s, "refs/heads/sk_up2", 8, 6, 5000, 7);
    repo.git_result({"fast-import", "--quiet"}, s);
    return repo;
}

// Git's own answer is the expected value, so a case lists no numbers. Each case starts with an
// empty graph, since commits cached by an earlier case could hide a walk that fails to load what
// it needs. The cache file is shared and overwritten by each save. A failed ASSERT leaves this
// helper but not the calling test.
void expect_counts_match_git(const TempRepo& repo, const std::vector<Case>& cases) {
    read_ops_test::isolate_libgit2_config();
    auto handle = read_ops_test::open_libgit2(repo);
    const TempDir dir("stravel-graph");
    const std::string file = (dir.path() / "graph.cache").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [git_left, git_right] = graph_test::git_left_right(repo, c.left, c.right);
        const auto left = oid(repo.rev_parse(c.left));
        const auto right = oid(repo.rev_parse(c.right));

        auto fresh = accel::make_shared_graph();
        auto counted = accel::graph_ahead_behind(*fresh, handle.get(), left, right);
        ASSERT_TRUE(counted) << counted.error();
        EXPECT_EQ(counted->ahead, git_left);
        EXPECT_EQ(counted->behind, git_right);

        // Again on the graph reloaded from its file: the walk needs no commit it lacks.
        ASSERT_FALSE(fresh->graph.save_to_file(file));
        auto reloaded = accel::make_shared_graph(accel::AccelerationStructure::load_from_file(file));
        // The count is taken before the second walk and compared after it. If the saved graph
        // lacked a commit, the walk could still fetch it from the repository and return the right
        // answer, and only a grown count would show it.
        const std::size_t nodes = reloaded->graph.node_count();
        EXPECT_EQ(nodes, fresh->graph.node_count());
        auto again = accel::graph_ahead_behind(*reloaded, handle.get(), left, right);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *counted);
        EXPECT_EQ(reloaded->graph.node_count(), nodes);

        // The reverse direction swaps the counts.
        auto reverse = accel::graph_ahead_behind(*reloaded, handle.get(), right, left);
        ASSERT_TRUE(reverse) << reverse.error();
        EXPECT_EQ(reverse->ahead, git_right);
        EXPECT_EQ(reverse->behind, git_left);
    }
}

}  // namespace

TEST(AheadBehind, MatchesGitRevListOnHistoryShapes) {
    const TempRepo repo = shapes_repo();
    // Worked out by hand as ahead and behind, the cases are 0 and 0, 2 and 0, 2 and 1, 3 and 0, 0
    // and 3, 2 and 2, and 2 and 4. The last pair shares nothing, so both histories count in full.
    expect_counts_match_git(repo, {
        {"equal", "main", "main"},
        {"tip against its ancestor", "main", "main~2"},
        {"diverged", "div_local", "div_up"},
        {"local merged upstream", "lm_local", "lm_up"},
        {"upstream merged local (second parent)", "um_local", "um_up"},
        {"criss-cross merges", "cc_a", "cc_b"},
        {"unrelated histories", "orphan", "main"},
    });
    // The shapes the merge-aware count must get right, spelled out.
    EXPECT_EQ(graph_test::git_left_right(repo, "lm_local", "lm_up"), std::make_pair(std::uint64_t{3}, std::uint64_t{0}));
    // uu1, uu2 and the merge are absent from um_local, while ul1 is on both sides. Fixed numbers
    // also guard the setup: the comparison with git would still pass on a wrongly built history.
    EXPECT_EQ(graph_test::git_left_right(repo, "um_local", "um_up"), std::make_pair(std::uint64_t{0}, std::uint64_t{3}));
}

TEST(AheadBehind, MatchesGitRevListUnderClockSkew) {
    const TempRepo repo = skewed_repo();
    // Ahead and behind by hand: 2 and 1 for sk_local against sk_up, 2 and 3 once commits 7 and 8
    // join the upstream, and 1 and 2 for side against base, which fork at commit 1.
    expect_counts_match_git(repo, {
        {"local older than its fork point", "sk_local", "sk_up"},
        {"upstream merged an old side branch", "sk_local", "sk_up2"},
        {"side branch against base", "side", "base"},
    });
}

// A saved cache with flipped bits anywhere in it is never trusted: every load either rejects the
// file and rebuilds from the repository or reads it intact, so the counts stay git's.
TEST(AheadBehind, FlippedBitsInTheCacheFileNeverChangeTheCounts) {
    const TempRepo repo = shapes_repo();
    read_ops_test::isolate_libgit2_config();
    auto handle = read_ops_test::open_libgit2(repo);
    // The pairs feed a single graph, so one file covers two merge bases, a plain fork (main is 1
    // ahead of cc_a and 4 behind) and separate roots.
    const std::vector<std::pair<std::string, std::string>> pairs{{"cc_a", "cc_b"}, {"main", "cc_a"}, {"orphan", "main"}};
    const TempDir dir("stravel-graph");
    const std::string file = (dir.path() / "graph.cache").string();
    {
        auto graph = accel::make_shared_graph();
        for (const auto& [l, r] : pairs)
            ASSERT_TRUE(accel::graph_ahead_behind(*graph, handle.get(), oid(repo.rev_parse(l)), oid(repo.rev_parse(r))));
        ASSERT_FALSE(graph->graph.save_to_file(file));
    }
    const std::string intact = graph_test::read_bytes(file);
    std::vector<accel::AheadBehind> expected;
    std::vector<std::pair<ObjectId, ObjectId>> tips;
    for (const auto& [l, r] : pairs) {
        // Tips and expected counts are worked out once, which keeps git processes out of the 300
        // trials.
        tips.emplace_back(oid(repo.rev_parse(l)), oid(repo.rev_parse(r)));
        const auto [git_left, git_right] = graph_test::git_left_right(repo, l, r);
        expected.push_back({git_left, git_right});
    }
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    // The fixed seed makes a failing trial repeatable. The product wraps modulo 2^64, which gives
    // the lowest bits short cycles, so the caller shifts 11 of them away.
    auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
    for (int trial = 0; trial < 300; ++trial) {
        std::string bytes = intact;
        const int flips = 1 + trial % 3;
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = (next() >> 11) % (bytes.size() * 8);
            // The bit number splits into a byte and a place within it: bit 19 is bit 3 of byte 2,
            // so the mask is 8.
            bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
        }
        graph_test::write_bytes(file, bytes);
        testing::internal::CaptureStderr();
        auto graph = accel::make_shared_graph(accel::AccelerationStructure::load_from_file(file));
        const std::string complaint = testing::internal::GetCapturedStderr();
        // Two flips can hit the same bit and restore the file, and then a silent load is right.
        if (bytes != intact) EXPECT_NE(complaint, "") << "trial " << trial;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // After a rejected load the graph starts empty and this call fills it from the
            // repository; after an accepted one it works from the saved nodes. The result has to
            // be the same either way.
            auto counted = accel::graph_ahead_behind(*graph, handle.get(), tips[i].first, tips[i].second);
            ASSERT_TRUE(counted) << counted.error();
            ASSERT_EQ(*counted, expected[i]) << "trial " << trial << " " << pairs[i].first << "..." << pairs[i].second;
        }
    }
}

TEST(AheadBehind, MissingCommitIsAnError) {
    const TempRepo repo = shapes_repo();
    auto handle = read_ops_test::open_libgit2(repo);
    auto graph = accel::make_shared_graph();
    const auto missing = oid("1234567890123456789012345678901234567890");
    auto counted = accel::graph_ahead_behind(*graph, handle.get(), oid(repo.head()), missing);
    ASSERT_FALSE(counted);
    const auto* generic = counted.error().get_if<shared_contracts::BackendError::Generic>();
    ASSERT_NE(generic, nullptr);
    // Only the text up to the colon is fixed here; the reason that follows it is not compared.
    EXPECT_TRUE(generic->text.starts_with("Failed to find commit 1234567890123456789012345678901234567890: "))
        << generic->text;
}

TEST(GraphWalker, WalksLikeRevListWithHiddenCommitsAndFirstParents) {
    const TempRepo repo = shapes_repo();
    auto handle = read_ops_test::open_libgit2(repo);
    auto graph = accel::make_shared_graph();
    // Returns the yielded ids as a set, so the order of the walk is not checked, but a repeated id
    // is, by the failed insert. first_parent_only is set before the first next(). An empty hide
    // string means nothing is hidden.
    auto collect = [&](const std::string& push, const std::string& hide, bool first_parent) {
        accel::GraphWalker walker(*graph, handle.get());
        EXPECT_TRUE(walker.push(oid(repo.rev_parse(push))));
        if (!hide.empty()) EXPECT_TRUE(walker.hide(oid(repo.rev_parse(hide))));
        walker.first_parent_only = first_parent;
        std::set<std::string> ids;
        for (;;) {
            auto next = walker.next();
            EXPECT_TRUE(next);
            // The outer result carries an error and the inner optional marks the end of the walk.
            // Both must stop the loop, or a failing walker would spin forever.
            if (!next || !*next) break;
            EXPECT_TRUE(ids.insert((*next)->to_hex()).second) << "yielded twice";
        }
        return ids;
    };
    auto git_set = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "rev-list");
        std::set<std::string> ids;
        std::istringstream lines(repo.git(args));
        for (std::string line; std::getline(lines, line);) ids.insert(line);
        return ids;
    };
    // cc_b already contains a1 and b1, so only cc_a's own merge and a2 remain.
    EXPECT_EQ(collect("cc_a", "cc_b", false), git_set({"cc_a", "^cc_b"}));
    EXPECT_EQ(collect("lm_local", "", false), git_set({"lm_local"}));
    // Following first parents leaves out lu1 and lu2, so the 8 commits of the full walk shrink to
    // 6.
    EXPECT_EQ(collect("lm_local", "", true), git_set({"--first-parent", "lm_local"}));
    // Hiding the start commit ends the walk at once.
    EXPECT_TRUE(collect("main", "main", false).empty());
}
