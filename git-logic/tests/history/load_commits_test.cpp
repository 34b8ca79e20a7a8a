/*
 * Runs load_commits against real repositories written by git and compares the returned records
 * with what `git log` prints for the same ids. The LoadCommits fixture builds a four-commit
 * history with a merge and opens a libgit2 handle on it. Tests hand ids and a CommitCache to
 * load_commits, then look at the records, at the cache's recency order, or at both. Commits with
 * unusual bytes and dates are written as raw objects, and a damaged object file covers the failing
 * path. The last test exercises LruMap alone, without a repository.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../read_ops_test_util.hpp"
#include "git_logic/history/load_commits.hpp"
#include "shared_contracts/timestamp.hpp"
#include "shared_contracts/utf8.hpp"

using namespace git_logic::history;
using namespace git_logic::repository;
using namespace read_ops_test;
using shared_contracts::CachedCommit;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

// Empty fields are kept, so n NULs always give n + 1 parts: "a\0\0b" gives "a", "", "b", and empty
// text gives one empty part. expect_matches_git needs this, because a root commit has an empty %P.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto nul = text.find('\0', start);
        parts.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return parts;
}

// Strips both ends only. The casts matter: isspace is undefined for negative values, which bytes
// such as 0xE9 become where char is signed.
std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// Checks a record against `git log -1` of the same commit, field by field.
void expect_matches_git(const TempRepo& repo, const CachedCommit& record) {
    // NUL separates the fields because %b can span several lines. Eight separators make the nine
    // parts checked below, and f[0] to f[8] follow the order of this format.
    const auto r = repo.git_result({"log", "-1", "--format=%s%x00%b%x00%an%x00%ae%x00%cn%x00%ce%x00%ct%x00%P%x00%T",
                                    record.id.to_hex()});
    ASSERT_EQ(r.exit_code, 0);
    auto out = r.out;
    // git ends the entry with a newline, which would otherwise stick to the tree id in f[8].
    if (!out.empty() && out.back() == '\n') out.pop_back();
    const auto f = split_nul(out);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(f.size(), 9u);
    const auto id = record.id.short_hex();
    EXPECT_EQ(record.title, f[0]) << id;
    // Only git's side is trimmed, so the record's body must already come without surrounding
    // whitespace. A missing body and an empty one look the same here.
    EXPECT_EQ(record.body.value_or(""), trim(f[1])) << id;
    EXPECT_EQ(record.author.name, f[2]) << id;
    EXPECT_EQ(record.author.email, f[3]) << id;
    EXPECT_EQ(record.committer.name, f[4]) << id;
    EXPECT_EQ(record.committer.email, f[5]) << id;
    EXPECT_EQ(record.timestamp, shared_contracts::utc_from_unix_seconds(std::stoll(f[6]))) << id;
    // Rebuilds the %P form, hex ids separated by single spaces, so the order of the parents is
    // checked too. A root commit gives "" on both sides.
    std::string parents;
    for (const auto& p : record.parent_oids) parents += (parents.empty() ? "" : " ") + p.to_hex();
    EXPECT_EQ(parents, f[7]) << id;
    EXPECT_EQ(record.tree_id.to_hex(), f[8]) << id;
}

// A commit object written byte for byte (to get encodings and dates git would not produce itself).
ObjectId write_raw_commit(const TempRepo& repo, const std::string& tree, const std::string& body_and_headers) {
    // `--literally` makes git store the object without checking its format. The caller supplies
    // everything after the tree line: author, committer, optional headers, a blank line and the
    // message.
    const auto r = repo.git_result({"hash-object", "-t", "commit", "-w", "--stdin", "--literally"},
                                   "tree " + tree + "\n" + body_and_headers);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return oid(r.out.substr(0, 40));
}

std::vector<ObjectId> ids_of(const std::vector<SharedCommit>& records) {
    std::vector<ObjectId> ids;
    for (const auto& r : records) ids.push_back(r->id);
    return ids;
}

// Lists the cached ids, most recent first, while holding exclusive access to the cache. The
// expected orders in the tests count on this listing not promoting anything itself.
std::vector<ObjectId> recency(CommitCache& cache) {
    std::vector<ObjectId> ids;
    cache.with_exclusive([&](CommitLruMap& map) { map.for_each_recent_first([&](const ObjectId& id, const SharedCommit&) { ids.push_back(id); }); });
    return ids;
}

// History shared by the tests, which index it by position: commits[0] is the root, [1] its child
// on main, [2] its child on side, and [3] the merge with parents [1] and [2], in that order.
class LoadCommits : public ::testing::Test {
protected:
    TempRepo repo;
    std::vector<ObjectId> commits;
    void SetUp() override {
        commits.push_back(oid(repo.commit_file("a.txt", "1\n", "Root commit\n\nWith a body\nof two lines\n")));
        commits.push_back(oid(repo.commit_file("a.txt", "2\n", "Second")));
        // main has two commits at this point, so HEAD~1 is the root and side forks there.
        repo.branch("side", "HEAD~1");
        repo.checkout("side");
        commits.push_back(oid(repo.commit_file("b.txt", "b\n", "Side\nwraps its title\n\nBody\n\n\nsecond paragraph\n")));
        repo.checkout("main");
        commits.push_back(oid(repo.merge("side", "Merge side")));
        handle = open_libgit2(repo);
    }
    // Declared after repo, so it is destroyed first and the repository is closed before repo goes
    // away.
    RepositoryHandle handle;
};

TEST_F(LoadCommits, RecordsMatchGitLog) {
    CommitCache cache;
    auto loaded = load_commits(handle.get(), cache, commits);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(ids_of(*loaded), commits);
    for (const auto& record : *loaded) expect_matches_git(repo, *record);
    EXPECT_TRUE((*loaded)[0]->parent_oids.empty());
    EXPECT_EQ((*loaded)[3]->parent_oids, (std::vector<ObjectId>{commits[1], commits[2]}));
    // The title runs up to the first blank line, with its line break turned into a space.
    EXPECT_EQ((*loaded)[2]->title, "Side wraps its title");
    // Checked separately because expect_matches_git cannot tell a missing body from an empty one.
    EXPECT_EQ((*loaded)[1]->body, std::nullopt);
}

TEST_F(LoadCommits, EncodingsAndDates) {
    const auto tree = repo.rev_parse("HEAD^{tree}");
    // Starts with the space after the name and ends the header line, so it can follow any name.
    // The +0200 offset does not move the instant: 1700000000 is still 22:13:20 UTC.
    const std::string who = " <dev@example.com> 1700000000 +0200\n";
    const auto dated = [](std::string seconds) {
        return "author A <a@b> " + seconds + " +0000\ncommitter C <c@d> " + seconds + " +0000\n\nDated\n";
    };
    // raw is what write_raw_commit puts after the tree line; the other fields are the values
    // expected in the record.
    struct Case {
        const char* name;
        std::string raw;
        std::string title;
        std::optional<std::string> body;
        std::string author;
        long long time;
        const char* text;  // the timestamp's text; nothing: not compared
    };
    // In Latin-1 the byte E9 is U+00E9, which UTF-8 writes as C3 A9. A byte that cannot be decoded
    // becomes EF BF BD, so the two bytes FF FE give two replacement characters. When adding cases,
    // remember that a \x escape swallows every hex digit that follows it.
    const std::vector<Case> cases = {
        {"declared latin1", "author Caf\xE9 Owner" + who + "committer C" + who + "encoding ISO-8859-1\n\nCaf\xE9 title\n\nBody \xE0 la carte\n",
         "Caf\xC3\xA9 title", "Body \xC3\xA0 la carte", "Caf\xC3\xA9 Owner", 1700000000, "2023-11-14T22:13:20Z"},
        // Bytes that decode from no encoding are shown with U+FFFD, as git shows them, never dropped.
        {"undeclared invalid bytes", "author Bad\xFF" + who + "committer C" + who + "\nTitle \xFF\n\nBody \xFE\n",
         "Title \xEF\xBF\xBD", "Body \xEF\xBF\xBD", "Bad\xEF\xBF\xBD", 1700000000, nullptr},
        {"unknown encoding", "author Caf\xE9" + who + "committer C" + who + "encoding X-UNKNOWN-42\n\nCaf\xE9 title\n\nBody \xE0\n",
         "Caf\xEF\xBF\xBD title", "Body \xEF\xBF\xBD", "Caf\xEF\xBF\xBD", 1700000000, nullptr},
        {"unknown encoding, UTF-8 text", "author Caf\xC3\xA9" + who + "committer C" + who + "encoding X-UNKNOWN-42\n\nT\n\nB\n",
         "T", "B", "Caf\xC3\xA9", 1700000000, nullptr},
        {"UTF-7 declared, bytes it cannot hold", "author A" + who + "committer C" + who + "encoding UTF-7\n\n\xFF\xFE\n",
         "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt, "A", 1700000000, nullptr},
        {"negative time", "author A <a@b> -100 +0000\ncommitter C <c@d> -100 +0000\n\nOld\n", "Old", std::nullopt, "A", -100,
         "1969-12-31T23:58:20Z"},
        // Past the range of 64-bit nanoseconds (2262): git shows these dates as they are.
        {"after 2262", dated("10413792000"), "Dated", std::nullopt, "A", 10413792000, "2300-01-01T00:00:00Z"},
        {"year 5138", dated("99999999999"), "Dated", std::nullopt, "A", 99999999999, "5138-11-16T09:46:39Z"},
        {"five-digit year", dated("999999999999"), "Dated", std::nullopt, "A", 999999999999, "+033658-09-27T01:46:39Z"},
        {"before 1677", dated("-10000000000"), "Dated", std::nullopt, "A", -10000000000, "1653-02-10T06:13:20Z"},
    };
    for (const auto& c : cases) {
        const auto id = write_raw_commit(repo, tree, c.raw);
        CommitCache cache;
        auto loaded = load_commits(handle.get(), cache, std::vector{id});
        ASSERT_TRUE(loaded.has_value()) << c.name;
        ASSERT_EQ(loaded->size(), 1u) << c.name;
        const auto& record = *loaded->front();
        EXPECT_EQ(record.title, c.title) << c.name;
        EXPECT_EQ(record.body, c.body) << c.name;
        EXPECT_EQ(record.author.name, c.author) << c.name;
        EXPECT_EQ(record.timestamp, shared_contracts::utc_from_unix_seconds(c.time)) << c.name;
        if (c.text) EXPECT_EQ(shared_contracts::format_rfc3339(record.timestamp), c.text) << c.name;
        // git shows the same instant (it reads no date before 1970).
        if (c.time >= 0) {
            const auto shown = repo.git_result({"log", "-1", "--format=%ct", id.to_hex()});
            EXPECT_EQ(trim(shown.out), std::to_string(c.time)) << c.name;
            const auto iso = repo.git_result({"log", "-1", "--format=%cI", id.to_hex()});
            // %cI uses the commit's own offset, so only commits written with +0000 can be compared
            // with the UTC text. The bound is 10000-01-01T00:00:00Z, which leaves out five-digit
            // years.
            if (c.text && c.time < 253402300800 && c.raw.find(" +0000\n") != std::string::npos)
                EXPECT_EQ(trim(iso.out), std::string(c.text, std::strlen(c.text) - 1) + "+00:00") << c.name;
        }
        // In this case git can re-encode the text to UTF-8, so its output equals the record byte
        // for byte. Where bytes cannot be decoded, git prints them raw while the record holds
        // U+FFFD. The string_view compares the text, not the pointers.
        if (std::string_view(c.name) == "declared latin1") expect_matches_git(repo, record);
        // git shows the bytes it cannot re-encode as they are; shown as UTF-8 they read as ours.
        const auto shown = repo.git_result({"log", "-1", "--format=%an%x00%s", id.to_hex()});
        const auto nul = shown.out.find('\0');
        // Stops here because nul + 1 would wrap to 0 and the whole output would be taken as the
        // title.
        ASSERT_NE(nul, std::string::npos) << c.name;
        EXPECT_EQ(shared_contracts::utf8_lossy(shown.out.substr(0, nul)), record.author.name) << c.name;
        EXPECT_EQ(shared_contracts::utf8_lossy(trim(shown.out.substr(nul + 1))), record.title) << c.name;
    }
}

TEST_F(LoadCommits, MissingIdsAreLeftOutAndDuplicatesRepeat) {
    CommitCache cache;
    const auto missing = oid("00000000000000000000000000000000000000aa");
    const auto blob = write_blob(repo, "not a commit\n");
    // An absent id and the id of a blob are both skipped without an error. Four ids go in and two
    // records come out, so positions in the result need not match positions in the request.
    auto loaded = load_commits(handle.get(), cache, std::vector{missing, commits[1], blob, commits[1]});
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(ids_of(*loaded), (std::vector{commits[1], commits[1]}));
    EXPECT_EQ((*loaded)[0].get(), (*loaded)[1].get()) << "the same record is shared";
    // The repeated commit takes one entry, and the skipped ids take none.
    EXPECT_EQ(cache.size(), 1u);

    auto none = load_commits(handle.get(), cache, std::vector{missing});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(cache.size(), 1u);

    auto empty = load_commits(handle.get(), cache, std::vector<ObjectId>{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(LoadCommits, HitsAreSharedAndPromotedAndTheOldestIsEvicted) {
    CommitCache cache(3);
    auto first = load_commits(handle.get(), cache, std::vector{commits[0], commits[1], commits[2]});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(recency(cache), (std::vector{commits[2], commits[1], commits[0]}));

    // A hit returns the cached record itself and makes it the most recent.
    auto hit = load_commits(handle.get(), cache, std::vector{commits[0]});
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->front().get(), first->front().get());
    EXPECT_EQ(recency(cache), (std::vector{commits[0], commits[2], commits[1]}));

    // A new commit evicts the least recently used one, not the one just returned.
    auto more = load_commits(handle.get(), cache, std::vector{commits[3]});
    ASSERT_TRUE(more.has_value());
    // The order before was [0], [2], [1], so adding commits[3] to the full cache drops commits[1].
    EXPECT_EQ(recency(cache), (std::vector{commits[3], commits[0], commits[2]}));
    // Evicted records stay valid for whoever still holds them.
    EXPECT_EQ((*first)[1]->id, commits[1]);

    // Misses are put in load order: the last loaded ends up most recent.
    auto reload = load_commits(handle.get(), cache, std::vector{commits[1], commits[2]});
    ASSERT_TRUE(reload.has_value());
    // The cache held [3], [0], [2]. commits[2] is a hit and is promoted first, giving [2], [3],
    // [0]; then the miss commits[1] is put on top and evicts [0]. Handling the ids strictly in
    // request order would have ended with commits[2] on top.
    EXPECT_EQ(recency(cache), (std::vector{commits[1], commits[2], commits[3]}));
}

TEST_F(LoadCommits, CorruptObjectFailsTheWholeCallAndAddsNothing) {
    CommitCache cache;
    ASSERT_TRUE(load_commits(handle.get(), cache, std::vector{commits[0]}).has_value());
    const auto hex = commits[2].to_hex();
    // A loose object lies in a folder named by the first two hex digits, in a file named by the
    // rest.
    const auto object = repo.git_dir() / "objects" / hex.substr(0, 2) / hex.substr(2);
    ASSERT_TRUE(std::filesystem::exists(object));
    // git writes loose objects read-only, so the file must be made writable before it can be
    // overwritten.
    std::filesystem::permissions(object, std::filesystem::perms::owner_all);
    std::ofstream(object, std::ios::binary | std::ios::trunc) << "garbage, not zlib";
    // A new handle starts with an empty object cache, so commits[2] has to be read from the
    // damaged file.
    handle = open_libgit2(repo);

    // commits[1] is readable and comes before the damaged commit, yet it must not reach the cache:
    // records are added only once the whole request has loaded.
    auto loaded = load_commits(handle.get(), cache, std::vector{commits[1], commits[2], commits[0]});
    ASSERT_FALSE(loaded.has_value());
    // Unlike an absent id, which is skipped, an object that exists but cannot be read is an error.
    EXPECT_TRUE(loaded.error().is<shared_contracts::BackendError::Git>()) << loaded.error().debug();
    // The hit was promoted, nothing was added.
    EXPECT_EQ(recency(cache), (std::vector{commits[0]}));
}

TEST_F(LoadCommits, ConcurrentCallersShareOneCache) {
    // Several jobs with their own repository handles read overlapping commits at once.
    CommitCache cache(3);
    std::vector<std::thread> jobs;
    // One slot per thread, so the counters need no lock; they are read only after the joins.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        jobs.emplace_back([&, t] {
            auto own = open_libgit2(repo);
            for (int round = 0; round < 20; ++round) {
                // The ids rotate through all four commits while the cache holds three, which
                // forces evictions. Some requests repeat an id: t = 0, round = 0 asks for [0],
                // [1], [0].
                std::vector<ObjectId> ids{commits[(t + round) % 4], commits[(t + round + 1) % 4], commits[0]};
                auto loaded = load_commits(own.get(), cache, ids);
                // Records must come back in request order, duplicates included, whatever the other
                // threads evict meanwhile.
                if (!loaded || ids_of(*loaded) != ids) ++failures[t];
            }
        });
    }
    for (auto& job : jobs) job.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
    EXPECT_EQ(cache.size(), 3u);
}

TEST(LruMap, ReplaceAndCapacityZero) {
    LruMap<int, std::string> map(2);
    map.put(1, "a");
    map.put(2, "b");
    // Key 1 becomes the most recent, which leaves 2 as the oldest entry when 3 arrives. Without
    // the promotion, 1 would be evicted instead.
    map.put(1, "A");  // replaces and promotes
    map.put(3, "c");  // evicts 2
    EXPECT_EQ(map.size(), 2u);
    ASSERT_NE(map.get(1), nullptr);
    EXPECT_EQ(*map.get(1), "A");
    EXPECT_EQ(map.get(2), nullptr);
    // Capacity zero means that nothing is kept, not that the size is unlimited.
    LruMap<int, int> none(0);
    none.put(1, 1);
    EXPECT_EQ(none.size(), 0u);
}

}  // namespace
