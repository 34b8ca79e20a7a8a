/*
 * Pages through commit history and compares the joined pages with git rev-list, once by walking
 * again from the start for each page and once by continuing a live walk kept in a
 * HistoryWalkCache. A page's token is the last id it handed out, and the next call passes it back
 * with the same start to go on from there. The fixture's repository, handle and commit cache are
 * shared by the helpers, and SetUp finishes the history before it opens the handle. Further tests
 * cover the cache's eviction, tokens that lead nowhere, starts that are no commits, and a history
 * with a missing object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "../read_ops_test_util.hpp"
#include "git_logic/history/history_page.hpp"

using namespace git_logic::history;
using namespace git_logic::repository;
using namespace read_ops_test;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

// Keeps git's output order, so comparing with it checks the order of the pages as well as their
// contents.
std::vector<ObjectId> rev_list(const TempRepo& repo, const std::string& start) {
    std::vector<ObjectId> ids;
    std::istringstream lines(repo.git({"rev-list", start}));
    for (std::string line; std::getline(lines, line);) ids.push_back(oid(line));
    return ids;
}

// handle is declared after repo and is therefore destroyed before it. tip stays at the commit main
// had after SetUp, even when a test adds commits later.
class HistoryPages : public ::testing::Test {
protected:
    TempRepo repo;
    RepositoryHandle handle;
    CommitCache cache;
    ObjectId tip;

    // Eight commits with two merges, so the walk order is more than a single parent chain.
    void SetUp() override {
        repo.commit_file("a.txt", "1\n", "c1");
        repo.commit_file("a.txt", "2\n", "c2");
        repo.branch("topic");
        repo.commit_file("a.txt", "3\n", "c3");
        repo.checkout("topic");
        repo.commit_file("b.txt", "1\n", "t1");
        repo.commit_file("b.txt", "2\n", "t2");
        repo.checkout("main");
        repo.merge("topic", "merge topic");
        // HEAD~1 follows the first parent of the topic merge, so late starts at c3. main has moved
        // past that commit, which makes the second merge a real one too.
        repo.branch("late", "HEAD~1");
        repo.checkout("late");
        repo.commit_file("c.txt", "1\n", "l1");
        repo.checkout("main");
        repo.merge("late", "merge late");
        tip = oid(repo.head());
        handle = open_libgit2(repo);
    }

    // Without walks it calls the overload that has no walk cache. A failure is recorded and an
    // empty page returned, so the calling test carries on; tests that expect an error call
    // get_commit_history_page themselves.
    shared_contracts::CommitHistoryPage page(std::uint64_t size, std::optional<ObjectId> token = {},
                                             HistoryWalkCache* walks = nullptr) {
        auto r = walks ? get_commit_history_page(handle.get(), cache, walks, tip, size, token)
                       : get_commit_history_page(handle.get(), cache, tip, size, token);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r.value_or(shared_contracts::CommitHistoryPage{});
    }

    // Walks the whole history page by page, checking each page's shape on the way.
    std::vector<ObjectId> join_pages(std::uint64_t size, HistoryWalkCache* walks = nullptr) {
        std::vector<ObjectId> all;
        std::optional<ObjectId> token;
        // The limit keeps a token that never runs out from hanging the test. Eight commits at page
        // size 1 need 8 rounds.
        for (int guard = 0; guard < 100; ++guard) {
            auto p = page(size, token, walks);
            if (walks) {
                // The live walk gives what a walk again from the start gives.
                const auto fresh = page(size, token);
                EXPECT_EQ(p.commit_ids, fresh.commit_ids);
                EXPECT_EQ(p.next_page_token, fresh.next_page_token);
                EXPECT_EQ(walks->size(), p.next_page_token ? 1u : 0u) << "a walk is kept only while it goes on";
            }
            EXPECT_LE(p.commit_ids.size(), size);
            EXPECT_EQ(p.hydrated_commits.size(), p.commit_ids.size());
            for (std::size_t i = 0; i < p.hydrated_commits.size(); ++i)
                EXPECT_EQ(p.hydrated_commits[i].id, p.commit_ids[i]);
            EXPECT_TRUE(p.avatar_map.empty());
            all.insert(all.end(), p.commit_ids.begin(), p.commit_ids.end());
            // The checks below hold only for pages that continue. The last page may be shorter
            // than size, or full when the history ends exactly there.
            if (!p.next_page_token) break;
            EXPECT_EQ(p.commit_ids.size(), size) << "only a full page continues";
            EXPECT_EQ(*p.next_page_token, p.commit_ids.back());
            token = p.next_page_token;
        }
        return all;
    }
};

TEST_F(HistoryPages, JoinedPagesEqualRevList) {
    const auto expected = rev_list(repo, tip.to_hex());
    ASSERT_EQ(expected.size(), 8u);
    // The sizes surround the length of 8: 7 leaves one commit for a second page, 8 ends exactly on
    // a full page, and 9 and 50 ask for more than there is.
    for (std::uint64_t size : {1, 2, 3, 7, 8, 9, 50}) EXPECT_EQ(join_pages(size), expected) << "page size " << size;
}

TEST_F(HistoryPages, LiveWalksGiveTheSamePages) {
    const auto expected = rev_list(repo, tip.to_hex());
    for (std::uint64_t size : {1, 2, 3, 7, 8, 9, 50}) {
        // A new cache for each size keeps a walk left by one run from serving another. Once the
        // last page is out, no walk may remain.
        HistoryWalkCache walks;
        EXPECT_EQ(join_pages(size, &walks), expected) << "page size " << size;
        EXPECT_EQ(walks.size(), 0u);
    }
}

TEST_F(HistoryPages, LiveWalksOutliveTheCallersHandleAndKeepTheirKey) {
    const auto all = rev_list(repo, tip.to_hex());
    HistoryWalkCache walks;
    auto first = page(3, std::nullopt, &walks);
    // The page holds all[0] to all[2], so the token is all[2] and the live walk is stored under
    // tip and that id.
    ASSERT_EQ(first.next_page_token, std::optional(all[2]));
    // The handle the walk started with is gone; the walk reads through its own.
    handle = open_libgit2(repo);
    // A zero-size page steps nothing and leaves the walk where it was.
    EXPECT_TRUE(page(0, first.next_page_token, &walks).commit_ids.empty());
    EXPECT_EQ(walks.size(), 1u);
    // Takes the walk stored at all[2], hands out all[3] to all[5] and stores it again under
    // all[5].
    auto second = page(3, first.next_page_token, &walks);
    EXPECT_EQ(second.commit_ids, std::vector(all.begin() + 3, all.begin() + 6));
    // The same token again is no longer held (its walk moved on): walked again from the start.
    auto again = page(3, first.next_page_token, &walks);
    // No walk was stored under all[2] any more, so this page came from a new walk that had to skip
    // to the token first. The ids must not show the difference.
    EXPECT_EQ(again.commit_ids, second.commit_ids);
    EXPECT_EQ(walks.size(), 1u) << "both walks now stop at the same id: one kept";
    // A token from another start does not continue this walk.
    const auto other_start = all[1];
    // The cache holds a walk at this token, but it began at tip. Continuing it could return
    // commits that all[1] does not reach, so the start has to match as well.
    auto other = get_commit_history_page(handle.get(), cache, &walks, other_start, 2, second.next_page_token);
    ASSERT_TRUE(other.has_value());
    const auto from_other = rev_list(repo, other_start.to_hex());
    const auto at = std::find(from_other.begin(), from_other.end(), *second.next_page_token);
    // If the token cannot be reached from all[1], the page is empty. Otherwise it holds the two
    // commits after the token, or fewer at the end of the list.
    const auto expected_other = at == from_other.end() ? std::vector<ObjectId>{}
                                                       : std::vector(at + 1, std::min(at + 3, from_other.end()));
    EXPECT_EQ(other->commit_ids, expected_other);
    // New commits on the branch change nothing for a walk from a fixed start.
    repo.commit_file("d.txt", "new\n", "after the first pages");
    // The stored walk goes on from all[5] and gives all[6] and all[7]. Two commits for a size of
    // 10 means the end, hence no token.
    auto last = page(10, second.next_page_token, &walks);
    EXPECT_EQ(last.commit_ids, std::vector(all.begin() + 6, all.end()));
    EXPECT_FALSE(last.next_page_token);
}

TEST(HistoryWalkCacheTest, KeepsTheMostRecentWalks) {
    HistoryWalkCache walks(2);
    const auto id = [](int n) {
        ObjectId::Bytes bytes{};
        bytes[19] = static_cast<std::uint8_t>(n);
        return ObjectId(bytes);
    };
    const auto walk = [&](int start, int last) {
        // Only the two ids that form the key are set. That is enough here because the walks are
        // stored and taken but not stepped.
        auto w = std::make_unique<LiveHistoryWalk>();
        w->start = id(start);
        w->last_handed_out = id(last);
        return w;
    };
    walks.put(walk(1, 10));
    walks.put(walk(2, 20));
    // The capacity is 2, so this third walk pushes out the oldest one, stored under 1 and 10. It
    // has the same start as that walk but another last id, so it counts as a separate entry.
    walks.put(walk(1, 11));
    EXPECT_EQ(walks.size(), 2u);
    EXPECT_EQ(walks.take(id(1), id(10)), nullptr) << "the least recently used walk was dropped";
    EXPECT_NE(walks.take(id(1), id(11)), nullptr);
    EXPECT_EQ(walks.take(id(1), id(11)), nullptr) << "a taken walk is out of the cache";
    EXPECT_EQ(walks.take(id(2), id(10)), nullptr) << "start and last id together are the key";
    // The failed take just before must leave this walk in place.
    EXPECT_NE(walks.take(id(2), id(20)), nullptr);
}

TEST_F(HistoryPages, TokenRulesAtTheEnd) {
    const auto all = rev_list(repo, tip.to_hex());
    const auto n = all.size();

    auto exact = page(n);  // exactly the history: full page, no token
    EXPECT_EQ(exact.commit_ids, all);
    EXPECT_FALSE(exact.next_page_token);

    // With n = 8 the first page ends at all[6] and needs a token although a single commit is left.
    // A full page alone does not tell whether more follows: page(8) is full as well and has none.
    auto short_by_one = page(n - 1);
    EXPECT_EQ(short_by_one.next_page_token, std::optional(all[n - 2]));
    auto last = page(n - 1, short_by_one.next_page_token);
    EXPECT_EQ(last.commit_ids, std::vector{all[n - 1]});
    EXPECT_FALSE(last.next_page_token);

    auto bigger = page(n + 1);
    EXPECT_EQ(bigger.commit_ids, all);
    EXPECT_FALSE(bigger.next_page_token);

    // A token on the last commit: nothing follows.
    auto after_root = page(5, all.back());
    // The token is valid and reachable, so running out of commits after it gives an empty page and
    // not an error.
    EXPECT_TRUE(after_root.commit_ids.empty());
    EXPECT_FALSE(after_root.next_page_token);
}

TEST_F(HistoryPages, ZeroSizeAndUnreachableToken) {
    // A page without commits has no last id to use as a token, so a size of 0 ends the paging.
    auto zero = page(0);
    EXPECT_TRUE(zero.commit_ids.empty());
    EXPECT_TRUE(zero.hydrated_commits.empty());
    EXPECT_FALSE(zero.next_page_token);

    auto zero_with_token = page(0, tip);
    EXPECT_TRUE(zero_with_token.commit_ids.empty());
    EXPECT_FALSE(zero_with_token.next_page_token);

    // A commit on a branch the start cannot reach.
    repo.branch("elsewhere", "HEAD~2");
    repo.checkout("elsewhere");
    const auto unreachable = oid(repo.commit_file("z.txt", "z\n", "not in main"));
    // The handle is opened again after the new commit was written, and the page is then requested
    // with the new commit as its token.
    handle = open_libgit2(repo);
    // The walk from tip passes all 8 commits without meeting the token. The result is an empty
    // page without an error, so a stale token ends the paging quietly.
    auto p = page(3, unreachable);
    EXPECT_TRUE(p.commit_ids.empty());
    EXPECT_FALSE(p.next_page_token);

    auto missing = page(3, oid("00000000000000000000000000000000000000ab"));
    EXPECT_TRUE(missing.commit_ids.empty());
}

TEST_F(HistoryPages, StartThatIsNoCommitFails) {
    const auto blob = write_blob(repo, "just a blob\n");
    HistoryWalkCache walks;
    // One id names no object and the other names an object of the wrong type. Both must fail with
    // a Git error, with the same message whether or not a walk cache is given, and no walk may be
    // kept.
    for (const auto& start : {oid("00000000000000000000000000000000000000ab"), blob}) {
        auto r = get_commit_history_page(handle.get(), cache, start, 10, std::nullopt);
        ASSERT_FALSE(r.has_value()) << start.to_hex();
        EXPECT_TRUE(r.error().is<shared_contracts::BackendError::Git>()) << r.error().debug();
        auto live = get_commit_history_page(handle.get(), cache, &walks, start, 10, std::nullopt);
        ASSERT_FALSE(live.has_value());
        EXPECT_EQ(live.error().display(), r.error().display());
    }
    EXPECT_EQ(walks.size(), 0u);
}

TEST_F(HistoryPages, PagesFillTheCommitCache) {
    auto p = page(4);
    // Only the 4 commits on the page are cached, even though the history goes on after them.
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(p.hydrated_commits[0].title, "merge late");
    // The copies stay independent of the cache's records.
    p.hydrated_commits[0].title = "changed";
    // The second call repeats the same page after the returned title was changed, so it would show
    // the changed text if page and cache shared one record.
    EXPECT_EQ(page(4).hydrated_commits[0].title, "merge late");
}

}  // namespace

namespace {

// A commit object gone from the middle of the history: the pages hold the commits git lists
// before it stops, and the page after them fails rather than ending the history there. With a
// live walk or walked again from the start, whatever the page size.
TEST(HistoryPagesOfABrokenHistory, FailAtTheBreakAsGitDoes) {
    TempRepo repo;
    // Twelve commits in a single line make HEAD~7 the commit c5, with readable commits on both
    // sides of it.
    for (int i = 1; i <= 12; ++i) repo.commit_file("a.txt", std::to_string(i) + "\n", "c" + std::to_string(i));
    const std::string lost = repo.rev_parse("HEAD~7");
    // A loose object lies in a folder named after the first two hex digits of its id, in a file
    // named after the rest. Removing that file leaves c6 pointing to a parent that cannot be read.
    std::filesystem::remove(repo.path() / ".git" / "objects" / lost.substr(0, 2) / lost.substr(2));
    const auto tip = oid(repo.head());
    // git_result is used because this command is meant to fail. What it printed before stopping
    // becomes the expected list, so the test does not assume how close to the gap git gets.
    const auto git = repo.git_result({"rev-list", tip.to_hex()});
    ASSERT_NE(git.exit_code, 0) << "git sees the history broken";
    std::vector<ObjectId> listed;
    std::istringstream lines(git.out);
    for (std::string line; std::getline(lines, line);) listed.push_back(oid(line));
    ASSERT_FALSE(listed.empty());

    auto handle = open_libgit2(repo);
    CommitCache cache;
    for (const bool live : {false, true}) {
        // listed.size() makes the first page end exactly where git stops, the case most easily
        // taken for the end of the history. The cast gives the braced list one element type.
        for (std::uint64_t size : {1, 3, static_cast<int>(listed.size()), 50}) {
            SCOPED_TRACE(testing::Message() << (live ? "live walk" : "walked again") << ", page size " << size);
            HistoryWalkCache walks;
            std::vector<ObjectId> shown;
            std::optional<ObjectId> token;
            // Declared outside the loop because the error that ends the paging is examined after
            // it.
            shared_contracts::Result<shared_contracts::CommitHistoryPage> page;
            for (int guard = 0; guard < 100; ++guard) {
                page = get_commit_history_page(handle.get(), cache, live ? &walks : nullptr, tip, size, token);
                if (!page) break;
                shown.insert(shown.end(), page->commit_ids.begin(), page->commit_ids.end());
                // A token is required even when the next commit cannot be read. Without one, the
                // caller would take the shortened history for the whole.
                ASSERT_TRUE(page->next_page_token) << "the history is never complete";
                token = page->next_page_token;
            }
            EXPECT_EQ(shown, listed);
            ASSERT_FALSE(page.has_value());
            EXPECT_TRUE(page.error().is<shared_contracts::BackendError::Git>()) << page.error().debug();
            // The message has to name the lost commit, at least by the first 7 digits of its id.
            EXPECT_NE(page.error().display().find(lost.substr(0, 7)), std::string::npos) << page.error().display();
            // A walk that failed is not put back, so a later request cannot pick it up again.
            EXPECT_EQ(walks.size(), 0u);
        }
    }
}

}  // namespace
