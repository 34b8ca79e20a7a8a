// The index file written from memory is byte for byte the one libgit2 writes for the same
// entries, and git reads it as the index it was read from: entries, stages, flags, resolve-undo
// data, stat data and the status they lead to.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/index_file_out.hpp"

#include <git2/sys/index.h>
#include "git_logic/worktree/index_lock.hpp"
#include "test_support/file_size_limit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace write_ops_test;
using git_logic::repository::IndexHandle;

// What libgit2 writes for the entries of `from`: a copy in an index of no repository.
std::string written_by_libgit2(git_index* from, const fs::path& path) {
    git_index* raw = nullptr;
    EXPECT_EQ(git_index_open(&raw, path.c_str()), 0);
    IndexHandle out(raw);
    EXPECT_EQ(git_index_set_version(out.get(), git_index_version(from)), 0);
    // Conflict stages count as entries of their own, so a path such as open.txt passes through
    // here three times, once for each stage.
    for (std::size_t i = 0; i < git_index_entrycount(from); ++i)
        EXPECT_EQ(git_index_add(out.get(), git_index_get_byindex(from, i)), 0) << git_index_get_byindex(from, i)->path;
    for (std::size_t i = 0; i < git_index_reuc_entrycount(from); ++i) {
        // A resolved path has three modes and ids: ancestor, ours and theirs, in that order. They
        // need a loop of their own because resolve-undo data is kept apart from the entries.
        const git_index_reuc_entry* e = git_index_reuc_get_byindex(from, i);
        EXPECT_EQ(git_index_reuc_add(out.get(), e->path, e->mode[0], &e->oid[0], e->mode[1], &e->oid[1], e->mode[2],
                                     &e->oid[2]),
                  0);
    }
    for (std::size_t i = 0; i < git_index_name_entrycount(from); ++i) {
        const git_index_name_entry* e = git_index_name_get_byindex(from, i);
        EXPECT_EQ(git_index_name_add(out.get(), e->ancestor, e->ours, e->theirs), 0);
    }
    EXPECT_EQ(git_index_write(out.get()), 0);
    return file_bytes(path);
}

// What git reads from the index (read only: no command here writes the index back).
std::string as_git_reads_it(const test_support::TempRepo& repo) {
    // A plain status may refresh stat data and write the index back, which would replace the file
    // under test; --no-optional-locks stops that. The debug listing brings in the stat data, -t
    // and -v the skip-worktree and assume-unchanged marks.
    return repo.git({"ls-files", "-s", "--debug"}) + "\n--\n" + repo.git({"ls-files", "-t", "-v"}) + "\n--\n" +
           repo.git({"ls-files", "--resolve-undo"}) + "\n--\n" +
           repo.git({"--no-optional-locks", "status", "--porcelain"});
}

void make_files(const test_support::TempRepo& repo) {
    repo.write_file("a.txt", "a\n");
    repo.write_file("dir/b.txt", "b\n");
    repo.write_file("dir/sub/c.txt", "c\n");
    // Tests the order by bytes: the dot (0x2E) comes before the slash (0x2F), so dir.x stands
    // ahead of dir/b.txt in the index.
    repo.write_file("dir.x", "dot\n");
    repo.write_file("run.sh", "#!/bin/sh\n", true);
    repo.write_symlink("link", "a.txt");
    repo.commit_all("files");
}

// Leaves three outcomes of one merge: resolved.txt back at stage 0 with resolve-undo data,
// open.txt at stages 1, 2 and 3, and gone.txt, changed in ours and deleted in theirs, at stages 1
// and 2.
void make_conflicts(const test_support::TempRepo& repo) {
    repo.write_file("resolved.txt", "base\n");
    repo.write_file("open.txt", "base\n");
    repo.write_file("gone.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "theirs"});
    repo.write_file("resolved.txt", "theirs\n");
    repo.write_file("open.txt", "theirs\n");
    repo.remove_file("gone.txt");
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "main"});
    repo.write_file("resolved.txt", "ours\n");
    repo.write_file("open.txt", "ours\n");
    repo.write_file("gone.txt", "ours\n");
    repo.commit_all("ours");
    // The merge stops on the conflicts with a non-zero exit code, which is expected, so the result
    // is not looked at.
    repo.git_result({"merge", "-q", "theirs"});
    repo.write_file("resolved.txt", "merged\n");
    repo.git({"add", "resolved.txt"});
}

// A path longer than the 12 bits of the entry's name length, staged without a file.
std::string long_path() {
    // 21 folders of 201 bytes with their slash, plus the 4 of the file name, give 4,225 bytes,
    // above the 4,095 that 12 bits can hold.
    std::string path;
    for (int i = 0; i < 21; ++i) path += std::string(200, static_cast<char>('a' + i)) + "/";
    return path + "file";
}

struct Case {
    const char* name;
    std::function<void(const test_support::TempRepo&)> make;
    // A change made to the index in memory (nothing git could have written).
    std::function<void(git_index*)> in_memory;
    // The version expected in the written file's header, which need not be that of the index it
    // was read from.
    unsigned version;
};

std::vector<Case> cases() {
    return {
        {"empty", [](const test_support::TempRepo&) {}, nullptr, 2},
        {"files, an executable, a link", make_files, nullptr, 2},
        {"conflicts and resolve-undo data", make_conflicts, nullptr, 2},
        {"skip-worktree and intent-to-add",
         [](const test_support::TempRepo& repo) {
             make_files(repo);
             // Skip-worktree and intent-to-add live in the extended flags, which version 2 has no
             // room for, hence the 3 expected.
             repo.git({"update-index", "--skip-worktree", "dir/b.txt"});
             repo.write_file("new.txt", "new\n");
             repo.git({"add", "-N", "new.txt"});
         },
         nullptr, 3},
        {"assume-valid",
         [](const test_support::TempRepo& repo) {
             make_files(repo);
             // Assume-valid is a bit of the ordinary flags, so version 2 is enough.
             repo.git({"update-index", "--assume-unchanged", "a.txt"});
         },
         nullptr, 2},
        // libgit2 writes it as version 2.
        {"version 3 without extended flags",
         [](const test_support::TempRepo& repo) {
             make_files(repo);
             repo.git({"update-index", "--index-version", "3"});
         },
         nullptr, 2},
        {"a path of 4,000 bytes and more",
         [](const test_support::TempRepo& repo) {
             make_files(repo);
             const std::string blob = repo.git({"hash-object", "-w", "a.txt"});
             repo.git({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + long_path()});
         },
         nullptr, 2},
        {"conflict names",
         make_conflicts,
         [](git_index* index) {
             ASSERT_EQ(git_index_name_add(index, "open.txt", "open.txt", "moved.txt"), 0);
             ASSERT_EQ(git_index_name_add(index, nullptr, "added.txt", "added-too.txt"), 0);
         },
         2},
        // An entry whose file changed in the second the index was written: neither writer
        // smudges it, and git, seeing it racy, looks at the content.
        {"a racily clean entry",
         make_files,
         [](git_index* index) {
             // libgit2 hands out its own entry as const; the cast lets the test change the entry
             // inside the index, not a copy.
             auto* e = const_cast<git_index_entry*>(git_index_get_bypath(index, "a.txt", 0));
             ASSERT_NE(e, nullptr);
             e->mtime.seconds = static_cast<std::int32_t>(std::time(nullptr) + 5);
         },
         2},
        {"an index that ignores case",
         [](const test_support::TempRepo& repo) {
             // With ignorecase libgit2 keeps the entries in memory in an order that ignores case,
             // but the file has to be in byte order: a.txt before B.txt in memory, B.txt before
             // a.txt on disk. It is set before the repository is opened, so the index is loaded
             // this way.
             repo.git({"config", "core.ignorecase", "true"});
             repo.write_file("B.txt", "B\n");
             repo.write_file("a.txt", "a\n");
             repo.write_file("C/d.txt", "d\n");
             repo.write_file("b/e.txt", "e\n");
             repo.commit_all("cases");
             make_conflicts(repo);
         },
         nullptr, 2},
    };
}

}  // namespace

TEST(IndexFileOut, WritesWhatLibgit2WritesAndGitReadsItAsTheIndexItWasReadFrom) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        c.make(repo);
        const fs::path index_path = repo.git_dir() / "index";
        // A fresh repository has no index file; this makes git write an empty one to start from.
        if (!fs::exists(index_path)) repo.git({"read-tree", "--empty"});
        const std::string git_read_before = as_git_reads_it(repo);
        auto handle = open_repo(repo.path());
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
        IndexHandle index(raw);
        if (c.in_memory) c.in_memory(index.get());
        ASSERT_TRUE(git_logic::worktree::index_file_writable(index.get()));

        test_support::TempDir out("stravel-index-out");
        const fs::path ours = out.path() / "ours";
        ASSERT_TRUE(git_logic::worktree::write_index_file(index.get(), ours.string()).has_value());
        const std::string expected = written_by_libgit2(index.get(), out.path() / "libgit2");
        const std::string written = file_bytes(ours);
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the bytes differ from libgit2's";
        // The header is the four bytes DIRC and then a four-byte big-endian version, so byte 7 is
        // its lowest byte. The inner cast keeps a signed char from turning into a huge unsigned
        // number.
        EXPECT_EQ(static_cast<unsigned>(static_cast<unsigned char>(written[7])), c.version);

        fs::copy_file(ours, index_path, fs::copy_options::overwrite_existing);
        EXPECT_EQ(repo.git_result({"fsck", "--no-dangling", "--no-progress"}).exit_code, 0);
        if (!c.in_memory) {
            EXPECT_EQ(as_git_reads_it(repo), git_read_before);
        }
        if (std::string(c.name) == "a racily clean entry") {
            EXPECT_EQ(repo.git({"--no-optional-locks", "status", "--porcelain"}), "");
            // Refresh returns non-zero if a path needs an update, so 0 means git compared the
            // content of a.txt and found it unchanged.
            EXPECT_EQ(repo.git_result({"update-index", "--refresh"}).exit_code, 0);
            EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "");
        }
        if (std::string(c.name) == "conflict names") {
            EXPECT_NE(repo.git({"ls-files", "-u"}), "");
        }
    }
}

// A version 4 index (compressed paths) is left to libgit2's writer; staged through the lock, git
// reads every version as it was.
TEST(IndexFileOut, EveryIndexVersionStagesAsGitReadsIt) {
    for (const char* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        test_support::TempRepo repo;
        make_files(repo);
        repo.git({"update-index", "--skip-worktree", "dir/b.txt"});
        repo.git({"update-index", "--index-version", version});
        const std::string before = as_git_reads_it(repo);
        auto handle = open_repo(repo.path());
        {
            auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
            ASSERT_TRUE(lock.has_value()) << lock.error().display();
            EXPECT_EQ(git_logic::worktree::index_file_writable(lock->index()), std::string(version) != "4");
            // The order is fixed: stage writes the new index while the old one stays, and install
            // then puts it in place.
            ASSERT_TRUE(lock->stage().has_value());
            ASSERT_TRUE(lock->install().has_value());
        }
        EXPECT_EQ(as_git_reads_it(repo), before);
        // Skip-worktree needs version 3 at least.
        EXPECT_EQ(file_bytes(repo.git_dir() / "index")[7], std::string(version) == "4" ? 4 : 3);
        EXPECT_EQ(repo.git_result({"fsck", "--no-dangling", "--no-progress"}).exit_code, 0);
    }
}

// The staged file cannot be written in full (it may not grow past a limit, as on a full disk):
// staging fails, the index is as it was, the lock is still held and nothing is left beside it.
TEST(IndexFileOut, AStagedIndexThatCannotBeWrittenLeavesTheIndexAsItWas) {
    test_support::TempRepo repo;
    // An entry takes 62 bytes plus the name, padded to a multiple of 8: 72 bytes for f0.txt and
    // f399.txt alike. 400 of them make 28,800 bytes, well above the limit of 16,384, so staging
    // has to fail partway.
    for (int i = 0; i < 400; ++i) repo.write_file("f" + std::to_string(i) + ".txt", std::to_string(i));
    repo.commit_all("many");
    const fs::path index_path = repo.git_dir() / "index";
    const std::string index_before = file_bytes(index_path);
    ASSERT_GT(index_before.size(), 16u * 1024);
    auto handle = open_repo(repo.path());
    {
        auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        // Makes the index in memory differ from the file, so a write that slipped through would
        // show in the byte comparison.
        ASSERT_EQ(git_index_remove_bypath(lock->index(), "f1.txt"), 0);
        // The limit lives only inside the lambda, so the reads and checks after it run without it.
        auto staged = [&] {
            const test_support::FileSizeLimit limit(16 * 1024);
            EXPECT_TRUE(limit.held());
            return lock->stage();
        }();
        ASSERT_FALSE(staged.has_value());
        EXPECT_NE(staged.error().display().find("File too large"), std::string::npos) << staged.error().display();
        EXPECT_EQ(file_bytes(index_path), index_before);
        EXPECT_EQ(file_bytes(repo.git_dir() / "index.lock"), "");
        // Without a successful stage there is nothing to put in place, so install has to fail too.
        EXPECT_FALSE(lock->install().has_value());
    }
    EXPECT_EQ(file_bytes(index_path), index_before);
    // Looked at after the lock is gone: the lone name index rules out both a leftover index.lock
    // and a temporary file whose name starts with index.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(repo.git_dir()))
        if (e.path().filename().string().starts_with("index")) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"index"});
}
