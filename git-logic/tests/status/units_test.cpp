// Building blocks of the working-tree status scan: path hashing, the lock-free HEAD-tree table,
// the index reader, conflict markers and types, SHA-256 and LFS pointers.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "git_logic/filters/clean_filters.hpp"
#include "git_logic/status/directory_walk.hpp"
#include "git_logic/status/head_tree_cache.hpp"
#include "git_logic/status/index_file.hpp"
#include "git_logic/status/path_hash.hpp"
#include "git_logic/status/result_assembly.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "shared_contracts/digest.hpp"
#include <git2.h>
#include "status_test_util.hpp"
#include "test_support/temp_repo.hpp"

namespace gs = git_logic::status;
namespace sc = shared_contracts;
using test_support::TempRepo;

namespace {

// Recomputes the hash in the slowest, plainest way, so that path_hash can be compared with a
// second implementation that shares no code with it. A 15-byte string goes through one 8-byte
// word, one 4-byte word and three single bytes; an empty one enters no loop and returns 0.
std::uint64_t reference_hash(std::string_view s) {
    // Straight from the definition: 8-byte words, one 4-byte word, then bytes.
    auto step = [](std::uint64_t h, std::uint64_t w) { return ((h << 5) | (h >> 59)) ^ w; };
    const std::uint64_t k = 0x517cc1b727220a95ULL;
    std::uint64_t h = 0;
    std::size_t i = 0;
    // The cast to unsigned char matters where char is signed: byte 0x80 would otherwise widen to
    // 0xFFFFFFFFFFFFFF80 and set the high bits of the word it is or-ed into.
    auto byte = [&](std::size_t j) { return std::uint64_t(static_cast<unsigned char>(s[j])); };
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w = 0;
        // Byte 0 goes into the lowest bits, so the word is little-endian whatever the byte order
        // of the machine.
        for (int b = 0; b < 8; ++b) w |= byte(i + b) << (8 * b);
        h = step(h, w) * k;
    }
    // An if is enough: at most 7 bytes are left after the 8-byte words, which is one 4-byte word
    // and up to 3 single bytes.
    if (i + 4 <= s.size()) {
        std::uint64_t w = 0;
        for (int b = 0; b < 4; ++b) w |= byte(i + b) << (8 * b);
        h = step(h, w) * k;
        i += 4;
    }
    for (; i < s.size(); ++i) h = step(h, byte(i)) * k;
    return h;
}

}  // namespace

// Lengths 0 to 39 meet each remainder modulo 8 five times, with zero to four full words in front.
// The two fixed values tie the hash to constants as well: for "a" the rotation of 0 is still 0, so
// the result is just the byte times the multiplier.
TEST(StatusScanPathHash, MatchesDefinitionForEveryTailLength) {
    EXPECT_EQ(gs::path_hash(""), 0u);
    EXPECT_EQ(gs::path_hash("a"), std::uint64_t('a') * 0x517cc1b727220a95ULL);
    std::string s;
    for (int len = 0; len < 40; ++len) {
        EXPECT_EQ(gs::path_hash(s), reference_hash(s)) << "length " << len;
        // The bytes run from 0x80 up to 0xF5, so each has its top bit set and a sign-extending
        // read in path_hash would show up as a mismatch.
        s.push_back(static_cast<char>(0x80 + len * 3));
    }
    EXPECT_NE(gs::path_hash("src/a.txt"), gs::path_hash("src/b.txt"));
}

// Eight threads fill one table without any lock in the test, then a single thread looks up each
// path. The 4000 paths whose number divides by 5 are given the hash 42, so the table must tell
// them apart by path and not by hash.
TEST(StatusScanHeadTreeCache, ConcurrentInsertsAreAllFindableWithCollisions) {
    auto cache = gs::HeadTreeCache::with_capacity(20000);
    ASSERT_TRUE(cache);
    unsigned char id[20] = {1};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes t, t + 8, t + 16 and so on. The shares do not overlap and together
            // cover 0 to 19999, so no path is inserted twice and the entry count must be exactly
            // 20000.
            for (int i = t; i < 20000; i += 8) {
                std::string p = "dir" + std::to_string(i % 97) + "/file" + std::to_string(i);
                // Every path of the same residue shares one hash: probing must continue past them.
                (*cache)->insert(p, id, gs::kModeBlob, i % 5 == 0 ? 42 : gs::path_hash(p));
            }
        });
    // Destroying a jthread joins it, so all inserts are finished and visible before the checks
    // below read the table.
    threads.clear();
    EXPECT_FALSE((*cache)->overflowed());
    EXPECT_EQ((*cache)->entry_count(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        std::string p = "dir" + std::to_string(i % 97) + "/file" + std::to_string(i);
        // The lookup must repeat the hash choice made at insertion; with another hash, probing
        // would start at the wrong slot.
        auto f = (*cache)->find(i % 5 == 0 ? 42 : gs::path_hash(p), p);
        ASSERT_TRUE(f) << p;
        EXPECT_EQ(f->entry->path(), p);
        // Each entry has to start on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f->entry) % 64, 0u);
    }
    EXPECT_FALSE((*cache)->find(gs::path_hash("missing"), "missing"));
}

TEST(StatusScanHeadTreeCache, FullTableReportsOverflowInsteadOfDroppingSilently) {
    auto cache = gs::HeadTreeCache::with_capacity(1);  // the smallest table: 4096 slots
    ASSERT_TRUE(cache);
    unsigned char id[20] = {};
    std::uint64_t accepted = 0;
    // 5000 distinct paths cannot fit in 4096 slots, so some inserts must be refused. The exact
    // point of refusal is left open: the test asks only that fewer than 5000 succeed and that the
    // overflow flag stays set for the caller to see.
    for (int i = 0; i < 5000; ++i) {
        std::string p = "f" + std::to_string(i);
        accepted += (*cache)->insert(p, id, gs::kModeBlob, gs::path_hash(p));
    }
    EXPECT_LT(accepted, 5000u);
    EXPECT_TRUE((*cache)->overflowed());
}

TEST(StatusScanHeadTreeCache, LongPathsBeyond64KiBAreKept) {
    auto cache = gs::HeadTreeCache::with_capacity(10);
    ASSERT_TRUE(cache);
    unsigned char id[20] = {};
    // 70000 does not fit in 16 bits: a 16-bit length would wrap to 70000 - 65536 = 4464, which the
    // size check below would catch.
    std::string longp(70000, 'x');
    ASSERT_TRUE((*cache)->insert(longp, id, gs::kModeBlob, gs::path_hash(longp)));
    auto f = (*cache)->find(gs::path_hash(longp), longp);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->entry->path().size(), 70000u);
    // Footprints are whole multiples of 64 bytes. The three values fit 96 bytes plus the path,
    // rounded up: 96 + 32 is exactly 128, while 96 + 33 = 129 needs 192.
    EXPECT_EQ(gs::HeadTreeCache::entry_footprint(1), 128u);
    EXPECT_EQ(gs::HeadTreeCache::entry_footprint(32), 128u);
    EXPECT_EQ(gs::HeadTreeCache::entry_footprint(33), 192u);
}

TEST(StatusScanWalkers, AsManyAsTheJobHasUseFor) {
    struct Case {
        unsigned workers;
        std::size_t files, folders;
        unsigned walkers;
    };
    // The lowest of three limits decides: one from the files, one from the folders and the worker
    // count, with one walker as the floor. The first two rows differ only in folders, and going
    // from 200 to 24 lowers the result from 6 to 4.
    const std::vector<Case> cases = {
        {15, 20000, 200, 6},     // by the files
        {15, 20000, 24, 4},      // by the folders
        {15, 3, 1, 1},           // a small tree: the calling thread alone
        {15, 0, 0, 1},           // nothing tracked
        {1, 20000, 200, 1},      // one CPU
        {4, 1000000, 10000, 4},  // never more than the CPUs
    };
    for (const auto& c : cases)
        EXPECT_EQ(gs::walker_count(c.workers, c.files, c.folders), c.walkers)
            << c.workers << " " << c.files << " " << c.folders;
}

TEST(StatusScanConflictMarkers, CountsMarkerLinesAfterLeadingWhiteSpace) {
    struct Case {
        std::string text;
        std::uint32_t expected;
    };
    // Only the opening marker counts: exactly seven "<" and then a blank, with nothing but white
    // space before it on its line. The third row therefore gives 2, as its "=======" and ">>>>>>>"
    // lines add nothing. When adding a row, note that a hex escape swallows any hex digits after
    // it; here "<" ends it.
    const std::vector<Case> cases = {
        {"", 0},
        {"<<<<<<< HEAD", 1},
        {"<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n<<<<<<< ours\n", 2},
        {"  \t<<<<<<< indented", 1},
        {"\xC2\xA0<<<<<<< after no-break space", 1},
        {"\xE3\x80\x80<<<<<<< after ideographic space", 1},
        {"<<<<<<<no blank", 0},
        {"<<<<<<<< eight", 0},
        {"x <<<<<<< not at start", 0},
        {"\r\n<<<<<<< after CRLF line", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(gs::count_conflict_markers(c.text), c.expected) << c.text;
}

TEST(StatusScanConflictTypes, AllEightStageCombinations) {
    using namespace sc::conflict_type;
    struct Case {
        bool a, o, t;
        sc::ConflictType expected;
    };
    // Three flags give 2 * 2 * 2 = 8 rows. The combinations without a conflict type of their own
    // are expected as Unclassified, carrying the same three flags in the same order.
    const std::vector<Case> cases = {
        {true, true, true, ModifyModify{}},    {true, true, false, ModifyDelete{}},
        {true, false, true, DeleteModify{}},   {true, false, false, DeleteDelete{}},
        {false, true, true, AddAdd{}},         {false, true, false, Unclassified{false, true, false}},
        {false, false, true, Unclassified{false, false, true}}, {false, false, false, Unclassified{false, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gs::conflict_type_from_stages(c.a, c.o, c.t), c.expected) << c.a << c.o << c.t;
}

TEST(StatusScanLfs, PointerTextMatchesGitLfsAndPointersPassThrough) {
    const std::string content = "large binary content\n";
    const std::string pointer = git_logic::filters::lfs_pointer_for(content);
    // The size line holds the byte count of the content, newline included: 21 for this text.
    EXPECT_EQ(pointer, "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                           test_support::sha256_hex(content) + "\nsize " + std::to_string(content.size()) + "\n");
    // Text that is already a pointer comes back unchanged, so a second pass does not produce a
    // pointer to a pointer.
    EXPECT_EQ(git_logic::filters::lfs_pointer_for(pointer), pointer);
}

TEST(StatusScanIndexFile, ReadsEveryVersionLikeGitListsIt) {
    for (const char* version : {"2", "3", "4"}) {
        TempRepo repo;
        repo.write_file("a.txt", "a\n");
        repo.write_file("dir/sub/b.txt", "b\n");
        repo.write_file("dir/sub/x.sh", "echo\n", true);
        repo.write_symlink("link", "a.txt");
        repo.commit_all("files");
        // A path longer than the 12-bit name length of an entry (only the index holds it).
        std::string long_path = "long";
        while (long_path.size() < 5000) long_path += "/" + std::string(200, 'x');
        // The loop above stops after 25 rounds of 201 bytes, at 4 + 5025 = 5029 bytes, well over
        // the 4095 that 12 bits can hold. The entry borrows the blob of a.txt, because an index
        // entry needs an object id but no file on disk.
        const std::string blob = repo.rev_parse("HEAD:a.txt");
        auto added = repo.git_result({"update-index", "--add", "--index-info"}, "100644 " + blob + " 0\t" + long_path + "\n");
        ASSERT_EQ(added.exit_code, 0) << added.err;
        repo.git({"update-index", "--index-version", version});
        // Git writes version 3 only when an entry needs the extended flags and otherwise falls
        // back to version 2. Without this flag the "3" round would read a version 2 file.
        if (std::string(version) == "3") repo.git({"update-index", "--skip-worktree", "a.txt"});
        auto index = gs::read_index_file((repo.git_dir() / "index").string());
        ASSERT_TRUE(index) << index.error();
        std::string listed = repo.git({"ls-files", "-s", "-z"});
        std::vector<std::string> ours;
        for (const auto& e : index->entries) {
            char mode[16];
            // Six octal digits is how `git ls-files -s` prints a mode, so the lines can be
            // compared as plain text.
            std::snprintf(mode, sizeof mode, "%06o", e.mode);
            std::string hex;
            for (unsigned char c : e.id) hex += fmt::format("{:02x}", c);
            ours.push_back(fmt::format("{} {} {}\t{}", mode, hex, e.stage, e.path));
        }
        std::vector<std::string> theirs;
        for (std::size_t pos = 0; pos < listed.size();) {
            auto end = listed.find('\0', pos);
            if (end == std::string::npos) end = listed.size();
            theirs.push_back(listed.substr(pos, end - pos));
            pos = end + 1;
        }
        EXPECT_EQ(ours, theirs) << "version " << version;
        // Entries are sorted by path, which puts a.txt first. Its size is 2 because it holds "a"
        // and a newline, and the nonzero time shows that the stat fields were read too.
        EXPECT_EQ(index->entries[0].skip_worktree, std::string(version) == "3");
        EXPECT_GT(index->entries[0].stat.mtime_s, 0u);
        EXPECT_EQ(index->entries[0].stat.size, 2u);
    }
}

namespace {

// `git ls-files -s` lines of what we read, and of what git lists.
std::vector<std::string> index_listing(const gs::IndexFile& index) {
    std::vector<std::string> out;
    for (const auto& e : index.entries) {
        std::string hex;
        for (unsigned char c : e.id) hex += fmt::format("{:02x}", c);
        out.push_back(fmt::format("{:06o} {} {}\t{}", e.mode, hex, e.stage, e.path));
    }
    // The order is kept as read, so comparing two listings also checks the sorting by path and
    // stage.
    return out;
}
std::vector<std::string> git_index_listing(const TempRepo& repo) {
    return status_test::split_nul(repo.git({"ls-files", "-s", "-z"}));
}

}  // namespace

// A split index: entries replaced, deleted and added over the shared index, conflict stages
// taking the place of a merged entry, and the other way round; in every index version.
TEST(StatusScanIndexFile, SplitIndexReadsLikeGitListsIt) {
    for (const char* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        TempRepo repo;
        for (int i = 0; i < 12; ++i) repo.write_file("d/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
        repo.commit_all("files");
        repo.git({"update-index", "--index-version", version});
        // At 100 git does not start a new shared index because of the share of changed entries.
        // With the default limit it could fold the changes below into a fresh shared file, leaving
        // little to merge.
        repo.git({"config", "splitIndex.maxPercentChange", "100"});
        // The conflict has to exist before the split, so that its stages lie in the shared index
        // and the later `git add` must replace them from the split part.
        repo.make_file_conflict("d/f1.txt", "base\n", "ours\n", "theirs\n");
        repo.git({"update-index", "--split-index"});
        repo.write_file("d/f2.txt", "replaced\n");
        repo.git({"add", "d/f2.txt"});
        repo.git({"rm", "-q", "--cached", "d/f3.txt"});
        repo.write_file("d/a-new.txt", "added\n");
        // "a-new" sorts before the f files and "z-new" after them, so entries are added at both
        // ends of the shared list.
        repo.write_file("d/z-new.txt", "added\n");
        repo.git({"add", "d/a-new.txt", "d/z-new.txt"});
        repo.git({"add", "d/f1.txt"});  // resolves the conflict: stage 0 replaces stages 1-3
        const std::string blob = repo.rev_parse("HEAD:d/f4.txt");
        // The line with mode 0 removes the merged entry of d/f4.txt; the next two add stages 1 and
        // 3. Stage 2 is left out, so the reader also meets an incomplete set of stages.
        auto conflicted = repo.git_result({"update-index", "--index-info"},
                                          "0 " + std::string(40, '0') + "\td/f4.txt\n100644 " + blob + " 1\td/f4.txt\n100644 " +
                                              blob + " 3\td/f4.txt\n");
        ASSERT_EQ(conflicted.exit_code, 0) << conflicted.err;
        std::string shared = repo.git({"rev-parse", "--shared-index-path"});
        // Git prints no path here when the index is not split. The test must stop then, since
        // reading an ordinary index would pass without touching the merge.
        ASSERT_FALSE(shared.empty() || shared == "\n");
        auto index = gs::read_index_file((repo.git_dir() / "index").string());
        ASSERT_TRUE(index) << index.error();
        EXPECT_EQ(index_listing(*index), git_index_listing(repo));
    }
}

TEST(StatusScanIndexFile, MissingFileIsAnEmptyIndex) {
    TempRepo repo;
    auto missing = gs::read_index_file((repo.path() / "no-such-index").string());
    // A missing file is a success and not an error; exists is what tells it apart from an index
    // file without entries.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->exists);
    EXPECT_TRUE(missing->entries.empty());
}

namespace {

// Walks the raw slots and skips those without an entry. Slot order follows the hashes, so the
// lines go into a set, which git_ls_tree fills in the same format.
std::set<std::string> cache_contents(const gs::HeadTreeCache& cache) {
    std::set<std::string> out;
    for (std::uint64_t s = 0; s < cache.slot_count(); ++s)
        if (const auto* e = cache.entry_at_slot(s)) {
            std::string hex;
            for (unsigned char c : e->head_id) hex += fmt::format("{:02x}", c);
            out.insert(fmt::format("{:o} {} {}", e->head_mode, hex, e->path()));
        }
    return out;
}

std::set<std::string> git_ls_tree(const TempRepo& repo) {
    std::set<std::string> out;
    std::string listed = repo.git({"ls-tree", "-r", "-z", "HEAD"});
    for (std::size_t pos = 0; pos < listed.size();) {
        auto end = listed.find('\0', pos);
        if (end == std::string::npos) end = listed.size();
        std::string line = listed.substr(pos, end - pos);  // "<mode> <type> <id>\t<path>"
        auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1), tab = line.find('\t');
        // The mode is parsed as octal and printed as octal again to match cache_contents. The type
        // between the two spaces is skipped, and the first tab ends the id, so a path may itself
        // contain spaces or tabs.
        out.insert(fmt::format("{:o} {} {}", std::stoul(line.substr(0, sp1), nullptr, 8),
                               line.substr(sp2 + 1, tab - sp2 - 1), line.substr(tab + 1)));
        pos = end + 1;
    }
    return out;
}

}  // namespace

// HEAD's tree flattened from the object database, from the index's cached tree ids (all valid
// after a commit), and from a mix (one directory's cached id invalidated by a staged change)
// must all equal `git ls-tree -r HEAD`.
TEST(StatusScanHeadTreeCache, BuildsTheSameTableFromObjectsAndFromCachedTreeIds) {
    TempRepo repo;
    repo.write_file("top.txt", "t\n");
    repo.write_file("a/x.txt", "x\n");
    repo.write_file("a/b/y.sh", "y\n", true);
    repo.write_file("c/z.txt", "z\n");
    repo.write_symlink("c/link", "z.txt");
    repo.commit_all("base");
    // libgit2 must be initialised before any of its functions is called.
    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    git_object* tree = nullptr;
    ASSERT_EQ(git_revparse_single(&tree, raw, "HEAD^{tree}"), 0);
    // The id is copied because git_object_id returns a pointer into the tree object.
    const git_oid tree_id = *git_object_id(tree);
    // One expected listing serves all three builds: the later change is only staged, so HEAD stays
    // where it is.
    const auto expected = git_ls_tree(repo);

    // Each build fills a fresh table, so entries from an earlier one cannot hide a missing path.
    // The checks inside are EXPECT because ASSERT needs a function that returns nothing, and this
    // lambda returns the contents.
    auto build = [&](const gs::IndexFile* index) {
        auto cache = gs::HeadTreeCache::with_capacity(16);
        EXPECT_TRUE(cache);
        auto built = gs::build_head_tree_cache(raw, repo.path().string(), tree_id, **cache, 4, index);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return cache_contents(**cache);
    };
    EXPECT_EQ(build(nullptr), expected);
    auto index = gs::read_index_file((repo.git_dir() / "index").string());
    ASSERT_TRUE(index);
    ASSERT_FALSE(index->cache_tree.empty());
    // Element 0 is the root directory. A count of zero or more means its cached tree id is valid;
    // a negative count marks it as invalidated.
    EXPECT_GE(index->cache_tree[0].entry_count, 0);
    EXPECT_EQ(build(&*index), expected);

    repo.write_file("a/x.txt", "staged change\n");
    repo.git({"add", "a/x.txt"});  // invalidates the cached ids of "a" and the root
    auto partial = gs::read_index_file((repo.git_dir() / "index").string());
    ASSERT_TRUE(partial);
    EXPECT_LT(partial->cache_tree[0].entry_count, 0);
    // The result must still hold the committed id of a/x.txt and not the staged one, while the
    // directory "c" keeps a valid cached id.
    EXPECT_EQ(build(&*partial), expected);
    git_object_free(tree);
    git_repository_free(raw);
}
