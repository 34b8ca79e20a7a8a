// The fields of the status records (hashes, sizes, conflict details), the failures of the scan,
// and its options.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "git_logic/status/working_tree_status.hpp"
#include "shared_contracts/read_results.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace gs = git_logic::status;
namespace sc = shared_contracts;
using test_support::TempRepo;

namespace {

// A failed scan marks the test failed and comes back as an empty list, so callers can go on
// without handling an error; a test that expects no changes still fails, through the EXPECT here.
std::vector<sc::ChangedFile> scan(const fs::path& path, gs::WorkingTreeStatusOptions o = {}) {
    auto r = gs::compute_working_tree_status(path.string(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<sc::ChangedFile>{};
}

// The pointer leads into the caller's vector, so it holds only while that vector lives unchanged.
// A path that is not listed gives null, which is why the tests assert the result before they read
// through it.
const sc::ChangedFile* find(const std::vector<sc::ChangedFile>& files, const std::string& path) {
    for (const auto& f : files)
        if (f.path == path) return &f;
    return nullptr;
}

// The expected content_hash of a file present on disk: not a digest but its size and its
// modification time in nanoseconds. A file of 11 bytes modified at 1700000000 s and 5 ns gives
// "11-1700000000000000005". lstat describes a link itself rather than its target.
std::string token_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return std::to_string(st.st_size) + "-" +
           std::to_string(static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec);
}

// An unexpected success fails the test and gives an empty string, so the callers' checks on the
// message fail too instead of reading an error that is not there.
std::string error_of(const fs::path& path, gs::WorkingTreeStatusOptions o = {}) {
    auto r = gs::compute_working_tree_status(path.string(), o);
    EXPECT_FALSE(r);
    return r ? "" : r.error().display();
}

}  // namespace

TEST(StatusScanRecords, HashesAndSizesOfModifiedAddedAndDeletedFiles) {
    TempRepo r;
    r.write_file("mod.txt", "12345\n");
    r.write_file("del.txt", "1234567\n");
    r.write_file("del_staged.txt", "123\n");
    r.commit_all("base");
    r.write_file("mod.txt", "1234567890\n");
    r.remove_file("del.txt");
    r.git({"rm", "-q", "del_staged.txt"});
    r.write_file("new.txt", "new!\n");
    const auto files = scan(r.path());
    ASSERT_EQ(files.size(), 4u);
    // The first two records are checked by position: '.' sorts before '_' in byte order, so
    // del.txt comes ahead of del_staged.txt.
    EXPECT_EQ(files[0].path, "del.txt");  // sorted by path
    EXPECT_EQ(files[1].path, "del_staged.txt");

    const auto* mod = find(files, "mod.txt");
    ASSERT_TRUE(mod);
    EXPECT_EQ(mod->change_type, sc::ChangeType::Modified);
    EXPECT_EQ(mod->content_hash, token_of(r.path() / "mod.txt"));
    EXPECT_EQ(mod->before_size_bytes, 6u);  // the size the index recorded for HEAD's content
    EXPECT_EQ(mod->after_size_bytes, 11u);
    EXPECT_FALSE(mod->is_submodule);
    EXPECT_FALSE(mod->old_path);
    EXPECT_TRUE(std::holds_alternative<sc::conflict_status::Unconflicted>(mod->conflict_status));

    const auto* del = find(files, "del.txt");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->change_type, sc::ChangeType::Deleted);
    // With no file left to stat there is no size and time to build a token from, so a fixed word
    // takes its place. The size before is still known: "1234567\n" is 8 bytes.
    EXPECT_EQ(del->content_hash, "deleted");
    EXPECT_EQ(del->before_size_bytes, 8u);
    EXPECT_FALSE(del->after_size_bytes);

    const auto* staged = find(files, "del_staged.txt");  // not in the index: size from the blob
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->before_size_bytes, 4u);

    const auto* added = find(files, "new.txt");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->change_type, sc::ChangeType::Added);
    EXPECT_EQ(added->content_hash, token_of(r.path() / "new.txt"));
    EXPECT_EQ(added->after_size_bytes, 5u);
    EXPECT_FALSE(added->before_size_bytes);
}

TEST(StatusScanRecords, ConflictDetailsFromAMerge) {
    TempRepo r;
    r.write_file("text.txt", "base\n");
    r.write_file("pic.PNG", "base\n");
    // The explicit length keeps the trailing NUL in the content; built from the literal alone, the
    // string would end before it and the file would be plain text.
    r.write_file("nul.dat", std::string("base\0", 5));
    r.commit_all("base");
    r.branch("other");
    r.write_file("text.txt", "ours side\n");
    r.write_file("pic.PNG", "ours\n");
    r.write_file("nul.dat", std::string("ours\0", 5));
    // Created on each side only after the branch point, so the merge has no common ancestor for
    // this path. That is what makes it an add/add conflict below.
    r.write_file("both_added.txt", "ours add\n");
    r.commit_all("ours");
    r.checkout("other");
    r.write_file("text.txt", "theirs side!\n");
    r.write_file("pic.PNG", "theirs\n");
    r.write_file("nul.dat", std::string("theirs\0", 7));
    r.write_file("both_added.txt", "theirs add\n");
    r.commit_all("theirs");
    r.checkout("main");
    // A merge that went through would leave nothing unmerged for the scan to describe.
    EXPECT_NE(r.make_merge_conflict("other"), 0);

    const auto files = scan(r.path());
    // Each conflicted path once, as Modified; its sizes before (HEAD's blob: git records no size
    // for unmerged index entries) and after (the working file with its markers).
    struct Sizes {
        const char* path;
        std::uint32_t before;
    };
    // The sizes are those of main's versions, since main is checked out during the merge: "ours
    // side\n" is 10 bytes, "ours\n" and "ours\0" are 5 each, and "ours add\n" is 9.
    for (const Sizes& c : {Sizes{"text.txt", 10}, Sizes{"pic.PNG", 5}, Sizes{"nul.dat", 5}, Sizes{"both_added.txt", 9}}) {
        SCOPED_TRACE(c.path);
        const auto* f = find(files, c.path);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->change_type, sc::ChangeType::Modified);
        ASSERT_TRUE(std::holds_alternative<sc::conflict_status::Conflicted>(f->conflict_status));
        EXPECT_EQ(f->before_size_bytes, c.before);
        EXPECT_EQ(f->after_size_bytes, fs::file_size(r.path() / c.path));
    }
    // Reads through find's result unchecked and lets std::get throw on another alternative. That
    // holds because the loop above has already asserted, for the paths asked for here, that they
    // are listed and conflicted.
    auto conflict = [&](const std::string& path) {
        return std::get<sc::conflict_status::Conflicted>(find(files, path)->conflict_status);
    };
    auto text = conflict("text.txt");
    EXPECT_EQ(text.conflict_type, sc::ConflictType(sc::conflict_type::ModifyModify{}));
    EXPECT_EQ(text.content_type, sc::ConflictContentType(sc::conflict_content_type::Text{1}));
    // One size per stage of the conflict: "base\n" is 5 bytes, "ours side\n" 10 and "theirs
    // side!\n" 13.
    EXPECT_EQ(text.ancestor_size_bytes, 5u);
    EXPECT_EQ(text.ours_size_bytes, 10u);
    EXPECT_EQ(text.theirs_size_bytes, 13u);

    // This file holds only plain text, as text.txt does, so its name is what makes it binary,
    // upper-case extension included. nul.dat carries a NUL byte in each of its versions.
    EXPECT_EQ(conflict("pic.PNG").content_type, sc::ConflictContentType(sc::conflict_content_type::Binary{}));
    EXPECT_EQ(conflict("nul.dat").content_type, sc::ConflictContentType(sc::conflict_content_type::Binary{}));
    auto added = conflict("both_added.txt");
    EXPECT_EQ(added.conflict_type, sc::ConflictType(sc::conflict_type::AddAdd{}));
    EXPECT_EQ(added.content_type, sc::ConflictContentType(sc::conflict_content_type::Text{0}));
    EXPECT_FALSE(added.ancestor_size_bytes);
}

TEST(StatusScanRecords, SubmoduleRecords) {
    TempRepo src;
    src.commit_file("lib.txt", "one\n", "one");
    src.commit_file("lib.txt", "two\n", "two");
    TempRepo r;
    r.commit_file("a.txt", "a\n", "base");
    r.add_submodule(src.path(), "sub");
    // Moves the submodule to its first commit while the outer repository still records the second.
    // The source needs two commits for HEAD~1 to exist.
    TempRepo::at(r.path() / "sub").git({"checkout", "-q", "HEAD~1"});
    const auto files = scan(r.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "sub");
    EXPECT_EQ(files[0].change_type, sc::ChangeType::Modified);
    EXPECT_TRUE(files[0].is_submodule);
}

TEST(StatusScanFailures, ClearErrors) {
    TempRepo bare(test_support::RepoOptions{.bare = true});
    EXPECT_EQ(error_of(bare.path()), "An unexpected Git error occurred: Bare repository not supported");

    test_support::TempDir plain;
    // Only the start is compared, because what follows depends on the temporary directory. The
    // case needs that directory to lie outside any repository, since discovery also looks in the
    // parents.
    EXPECT_TRUE(error_of(plain.path()).starts_with("An unexpected Git error occurred: Failed to discover repository: "));

    // A split index whose shared index is gone cannot say which files are tracked.
    TempRepo split;
    split.commit_file("a.txt", "a\n", "base");
    split.git({"update-index", "--split-index"});
    // git ends the path with a newline, which has to go before the path can name a file.
    std::string shared = split.git({"rev-parse", "--shared-index-path"});
    while (!shared.empty() && shared.back() == '\n') shared.pop_back();
    // fs::remove returns false when there was nothing to delete, so this also proves that the
    // index really had been split.
    ASSERT_TRUE(fs::remove(split.path() / shared)) << shared;  // relative to the working tree
    const std::string e = error_of(split.path());
    EXPECT_TRUE(e.starts_with("An unexpected Git error occurred: Failed to load index: split index: could not read '")) << e;
    EXPECT_NE(e.find("sharedindex."), std::string::npos) << e;

    // Asked of the same repository, still without its shared index: a thread count of zero must
    // also end in an error that carries a message.
    gs::WorkingTreeStatusOptions zero;
    zero.thread_count = 0;
    EXPECT_FALSE(error_of(split.path(), zero).empty());
}

TEST(StatusScanOptions, DiscoveryFromASubdirectoryGivesTheWholeRepository) {
    TempRepo r;
    r.write_file("top.txt", "t\n");
    r.write_file("sub/dir/x.txt", "x\n");
    r.commit_all("base");
    r.write_file("top.txt", "changed\n");
    EXPECT_EQ(scan(r.path() / "sub/dir"), scan(r.path()));
    // Two empty lists would be equal as well, so the comparison above means something only if the
    // change to top.txt, outside the starting directory, was found.
    EXPECT_EQ(scan(r.path() / "sub/dir").size(), 1u);
}

TEST(StatusScanOptions, StopAtFirstChange) {
    gs::WorkingTreeStatusOptions stop;
    stop.stop_at_first_change = true;
    {
        TempRepo clean;
        clean.commit_file("a.txt", "a\n", "base");
        EXPECT_TRUE(scan(clean.path(), stop).empty());
        clean.remove_file("a.txt");
        const auto one = scan(clean.path(), stop);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].path, "a.txt");
        EXPECT_EQ(one[0].change_type, sc::ChangeType::Deleted);
    }
    {
        TempRepo conflicted;
        conflicted.commit_file("f.txt", "base\n", "base");
        conflicted.branch("other");
        conflicted.commit_file("f.txt", "ours\n", "ours");
        conflicted.checkout("other");
        conflicted.commit_file("f.txt", "theirs\n", "theirs");
        conflicted.checkout("main");
        conflicted.make_merge_conflict("other");
        const auto one = scan(conflicted.path(), stop);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].path, "f.txt");
        // In this mode a conflicted file is reported without a content token.
        EXPECT_FALSE(one[0].content_hash);
    }
}

// Threads the system refuses to start never surface as an exception: the scan (HEAD-tree
// workers and walk workers alike) runs on the threads it got, or on the calling thread alone.
// A request for more walkers than processors is capped.
TEST(StatusScanOptions, ThreadCountsAndRefusedThreadStarts) {
    TempRepo r;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 3; ++f) r.write_file("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x\n");
    r.commit_all("base");
    r.write_file("d1/f0.txt", "changed\n");
    r.remove_file("d2/f1.txt");
    r.write_file("d3/new.txt", "new\n");
    // The reference for both runs below, taken with default options while threads can still start.
    // It holds one modified, one deleted and one added file, each in a different directory.
    const auto expected = scan(r.path());
    ASSERT_EQ(expected.size(), 3u);

    gs::WorkingTreeStatusOptions many;
    many.thread_count = 100000;
    EXPECT_EQ(scan(r.path(), many), expected);

    // Every new thread's stack is made larger than the address space, so no thread can start.
    struct DefaultAttrGuard {
        // The default thread attributes belong to the whole process. Restoring them in a
        // destructor covers the early returns of the ASSERTs too; otherwise later tests in this
        // process could start no threads.
        pthread_attr_t saved{};
        DefaultAttrGuard() { pthread_getattr_default_np(&saved); }
        ~DefaultAttrGuard() {
            pthread_setattr_default_np(&saved);
            pthread_attr_destroy(&saved);
        }
    } guard;
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    // 2^50 bytes is 1024 TiB, while a 64-bit Linux process usually has about 128 TiB of address
    // space, so mapping the stack fails and std::thread throws std::system_error.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t(1) << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
    bool started = false;
    // Checks the set-up itself: if a thread could still start, the scan below would match without
    // ever meeting a refusal. The join matters in that case, as destroying a joinable thread ends
    // the process.
    try {
        std::thread([] {}).join();
        started = true;
    } catch (const std::system_error&) {
    }
    ASSERT_FALSE(started) << "the system still starts threads; the fixture does not hold";
    gs::WorkingTreeStatusOptions four;
    four.thread_count = 4;
    auto refused = gs::compute_working_tree_status(r.path().string(), four);
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(*refused, expected);
}

// Without untracked files the scan still reports what the index adds over HEAD: a staged new
// file is a change relative to HEAD whether or not untracked files are wanted.
TEST(StatusScanOptions, WithoutUntrackedFilesStagedAdditionsStillCount) {
    TempRepo r;
    r.commit_file("a.txt", "a\n", "base");
    r.write_file("untracked.txt", "u\n");
    r.write_file("staged.txt", "s\n");
    // From here staged.txt differs from untracked.txt only in having an index entry, and that
    // alone decides which of the two is listed.
    r.git({"add", "staged.txt"});
    r.write_file("a.txt", "changed\n");
    gs::WorkingTreeStatusOptions o;
    o.include_untracked = false;
    const auto files = scan(r.path(), o);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "a.txt");
    EXPECT_EQ(files[1].path, "staged.txt");
    EXPECT_EQ(files[1].change_type, sc::ChangeType::Added);
}

// The scan leaves a blob behind for a file whose stat data could not settle it and that it could
// not compare in memory; every other file leaves the object database as it was.
TEST(StatusScanOptions, ScanWritesNothingForCleanAndStatSettledFiles) {
    TempRepo r;
    r.commit_file("a.txt", "a\n", "base");
    // Has to come before the snapshots below, because git status may itself rewrite the index when
    // it refreshes the stat data.
    r.git({"status", "--porcelain"});  // settle the index's stat data
    const std::string before = r.git({"count-objects", "-v"});
    const std::string index_before = r.read_file(".git/index");
    EXPECT_TRUE(scan(r.path()).empty());
    EXPECT_EQ(r.git({"count-objects", "-v"}), before);
    // Compared byte for byte: the scan does not write refreshed stat data back to the index, as
    // git status does.
    EXPECT_EQ(r.read_file(".git/index"), index_before);
}
