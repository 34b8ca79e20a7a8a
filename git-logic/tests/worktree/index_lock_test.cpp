// The index lock taken as git takes it: refused while another program holds it, and an index
// written through it keeps everything git reads from an index.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/index_refresh.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace write_ops_test;

// What git reads from an index: entries with their stages, skip-worktree marks, resolve-undo
// data, and the status it leads to.
std::string index_as_git_sees_it(const test_support::TempRepo& repo) {
    return repo.git({"ls-files", "-s"}) + "\n--\n" + repo.git({"ls-files", "-t"}) + "\n--\n" +
           repo.git({"ls-files", "--resolve-undo"}) + "\n--\n" + repo.status_porcelain();
}

std::string git_dir_names(const test_support::TempRepo& repo) {
    std::string out;
    for (const auto& e : fs::directory_iterator(repo.git_dir()))
        if (e.path().filename().string().starts_with("index")) out += e.path().filename().string() + "\n";
    return out;
}

// A resolved conflict (resolve-undo data), an unresolved one, a skip-worktree entry, an
// executable and a symbolic link.
void varied_index(const test_support::TempRepo& repo) {
    repo.write_file("resolved.txt", "base\n");
    repo.write_file("open.txt", "base\n");
    repo.write_file("sparse.txt", "sparse\n");
    repo.write_file("run.sh", "#!/bin/sh\n", true);
    repo.write_symlink("link", "run.sh");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "theirs"});
    repo.write_file("resolved.txt", "theirs\n");
    repo.write_file("open.txt", "theirs\n");
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "main"});
    repo.write_file("resolved.txt", "ours\n");
    repo.write_file("open.txt", "ours\n");
    repo.commit_all("ours");
    repo.git_result({"merge", "-q", "theirs"});
    repo.write_file("resolved.txt", "merged\n");
    repo.git({"add", "resolved.txt"});
    repo.git({"update-index", "--skip-worktree", "sparse.txt"});
}

}  // namespace

TEST(IndexLock, HeldLockIsRefusedAndLeftAlone) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.write_file(".git/index.lock", "someone else's\n");
    const std::string index_before = file_bytes(repo.git_dir() / "index");
    auto handle = open_repo(repo.path());
    auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
    ASSERT_FALSE(lock.has_value());
    // A refusal in git's words with what git says to do, never an unexpected failure.
    EXPECT_TRUE(lock.error().display().starts_with("Unable to create '" + (repo.git_dir() / "index.lock").string() +
                                                   "': File exists. Another git process seems to be running"))
        << lock.error().display();
    EXPECT_EQ(file_bytes(repo.git_dir() / "index.lock"), "someone else's\n");
    EXPECT_EQ(file_bytes(repo.git_dir() / "index"), index_before);
}

// Staged and installed without a change, the index reads as before to git.
TEST(IndexLock, WrittenIndexKeepsWhatGitReads) {
    test_support::TempRepo repo;
    varied_index(repo);
    const std::string before = index_as_git_sees_it(repo);
    ASSERT_NE(repo.git({"ls-files", "--resolve-undo"}), "");
    ASSERT_NE(repo.git({"ls-files", "-u"}), "");
    auto handle = open_repo(repo.path());
    {
        auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        ASSERT_TRUE(lock->stage().has_value());
        EXPECT_TRUE(fs::exists(repo.git_dir() / "index.lock"));
        EXPECT_EQ(index_as_git_sees_it(repo), before) << "the index changed before it was installed";
        ASSERT_TRUE(lock->install().has_value());
    }
    EXPECT_EQ(index_as_git_sees_it(repo), before);
    EXPECT_EQ(git_dir_names(repo), "index\n");
}

// A lock dropped without being installed leaves the index file as it was, no file beside it,
// and the in-memory index reads the file again.
TEST(IndexLock, DroppedLockLeavesTheIndexAsItWas) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "one");
    const std::string index_before = file_bytes(repo.git_dir() / "index");
    auto handle = open_repo(repo.path());
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "not staged");
        {
            auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
            ASSERT_TRUE(lock.has_value()) << lock.error().display();
            ASSERT_EQ(git_index_remove_bypath(lock->index(), "a.txt"), 0);
            if (staged) ASSERT_TRUE(lock->stage().has_value());
        }
        EXPECT_EQ(file_bytes(repo.git_dir() / "index"), index_before);
        EXPECT_EQ(git_dir_names(repo), "index\n");
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
        git_logic::repository::IndexHandle index(raw);
        EXPECT_NE(git_index_get_bypath(index.get(), "a.txt", 0), nullptr);
    }
}

// After `cp -a`, a dirty check refreshes the stat data of the repository's index in memory,
// then the lock is taken: the index it writes keeps them while the file on disk is still the one
// read (git then reads no file again: `git diff-files` lists nothing); where another program
// wrote the index meanwhile, the lock's index is that one, its stale entries as they are.
TEST(IndexLock, RefreshedStatDataStayOnlyOverTheIndexThatWasRead) {
    struct Case {
        const char* name;
        // What writes the index after the handle read it: nothing, git (the same entries without
        // stat data), or a copy of the same bytes (another file, the same index).
        const char* rewrite;
        const char* stale_after;
    };
    const std::vector<Case> cases{{"index as read", "", ""},
                                  {"index written meanwhile", "read-tree", "a.txt"},
                                  {"index copied over itself meanwhile", "copy", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo source;
        source.commit_file("a.txt", "a\n", "one");
        source.git({"status", "--porcelain"});
        test_support::TempDir copies("stravel-copy");
        const auto target = copies.path() / "repo";
        ASSERT_EQ(test_support::run_process({"cp", "-a", source.path().string(), target.string()}).exit_code, 0);
        const test_support::TempRepo repo = test_support::TempRepo::at(target);
        ASSERT_EQ(repo.git({"diff-files", "--name-only"}), "a.txt");
        auto handle = open_repo(repo.path());
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
        git_logic::repository::IndexHandle index(raw);
        ASSERT_EQ(git_logic::worktree::refresh_index_stat_data(handle.get(), index.get()), 1u);
        // The same entries, without stat data.
        if (std::string_view(c.rewrite) == "read-tree") repo.git({"read-tree", "HEAD"});
        if (std::string_view(c.rewrite) == "copy") {
            fs::copy_file(repo.git_dir() / "index", repo.git_dir() / "index.copy");
            fs::rename(repo.git_dir() / "index.copy", repo.git_dir() / "index");
        }
        const std::string listed = repo.git({"ls-files", "-s"});
        {
            auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
            ASSERT_TRUE(lock.has_value()) << lock.error().display();
            ASSERT_TRUE(lock->stage().has_value());
            ASSERT_TRUE(lock->install().has_value());
        }
        EXPECT_EQ(repo.git({"ls-files", "-s"}), listed);
        EXPECT_EQ(repo.git({"diff-files", "--name-only"}), c.stale_after);
    }
}

namespace {

git_oid blob_of(const test_support::TempRepo& repo, const char* content) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, repo.git_result({"hash-object", "-w", "--stdin"}, content).out.substr(0, 40).c_str()),
              0);
    return id;
}

}  // namespace

// A handle that read the index before the lock was taken: the lock's index is the file on disk
// as the lock found it, whatever was changed in memory meanwhile or written by git, and nothing
// git wrote is lost. Each change is one the in-memory index could be trusted over wrongly:
// git's write keeps the index file's size and modification time; a change in memory keeps the
// checksum the index read.
TEST(IndexLock, LockedIndexIsTheFileWhateverTheHandleHeld) {
    struct Case {
        const char* name;
        // Changes the index file or the handle's index (read before); true where git wrote.
        std::function<bool(const test_support::TempRepo&, git_index*)> change;
        // Whether git's write changes what git lists (entries or files it takes as changed).
        bool changes_listing = false;
    };
    const std::vector<Case> cases{
        {"nothing changed", [](const test_support::TempRepo&, git_index*) { return false; }},
        {"an entry changed by git, the file's size and time kept",
         [](const test_support::TempRepo& repo, git_index*) {
             const auto index = repo.git_dir() / "index";
             const auto before = fs::file_size(index);
             const auto time = mtime_of(index);
             const git_oid other = blob_of(repo, "other\n");
             repo.git({"update-index", "--cacheinfo", std::string("100644,") + git_oid_tostr_s(&other) + ",a.txt"});
             set_mtime(index, time);
             EXPECT_EQ(fs::file_size(index), before);
             return true;
         }, true},
        {"a file's stat data refreshed by git, the file's size and time kept",
         [](const test_support::TempRepo& repo, git_index*) {
             const auto index = repo.git_dir() / "index";
             const auto before = fs::file_size(index);
             const auto time = mtime_of(index);
             const std::string bytes = file_bytes(index);
             set_mtime(repo.path() / "z.txt", {time.tv_sec - 3600, 0});
             repo.git({"update-index", "-q", "--refresh"});
             EXPECT_NE(file_bytes(index), bytes);
             set_mtime(index, time);
             EXPECT_EQ(fs::file_size(index), before);
             return true;
         }},
        {"the file written again byte for byte",
         [](const test_support::TempRepo& repo, git_index*) {
             const auto index = repo.git_dir() / "index";
             fs::copy_file(index, repo.git_dir() / "index.copy");
             fs::rename(repo.git_dir() / "index.copy", index);
             return true;
         }},
        {"an entry added in memory",
         [](const test_support::TempRepo& repo, git_index* index) {
             git_index_entry entry{};
             entry.mode = GIT_FILEMODE_BLOB;
             entry.id = blob_of(repo, "new\n");
             entry.path = "b/new.txt";
             EXPECT_EQ(git_index_add(index, &entry), 0);
             return false;
         }},
        {"an entry's object changed in memory",
         [](const test_support::TempRepo& repo, git_index* index) {
             git_index_entry entry = *git_index_get_bypath(index, "a.txt", 0);
             entry.id = blob_of(repo, "other\n");
             EXPECT_EQ(git_index_add(index, &entry), 0);
             return false;
         }},
        {"an entry's mode changed in memory",
         [](const test_support::TempRepo&, git_index* index) {
             git_index_entry entry = *git_index_get_bypath(index, "a.txt", 0);
             entry.mode = GIT_FILEMODE_BLOB_EXECUTABLE;
             EXPECT_EQ(git_index_add(index, &entry), 0);
             return false;
         }},
        {"an entry removed in memory",
         [](const test_support::TempRepo&, git_index* index) {
             EXPECT_EQ(git_index_remove_bypath(index, "z.txt"), 0);
             return false;
         }},
        {"an entry marked skip-worktree in memory",
         [](const test_support::TempRepo&, git_index* index) {
             auto* entry = const_cast<git_index_entry*>(git_index_get_bypath(index, "a.txt", 0));
             entry->flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.write_file("a.txt", "a\n");
        repo.write_file("z.txt", "z\n");
        repo.commit_all("one");
        // Cached trees no longer valid, as after any change git stages: an entry changed by
        // git then keeps the file's size.
        repo.git({"update-index", "--cacheinfo", "100644," + repo.git({"hash-object", "a.txt"}) + ",a.txt"});
        repo.git({"update-index", "-q", "--refresh"});
        const std::string as_read = index_as_git_sees_it(repo) + repo.git({"diff-files", "--name-only"});
        auto handle = open_repo(repo.path());
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
        git_logic::repository::IndexHandle index(raw);
        const bool git_wrote = c.change(repo, index.get());
        const std::string on_disk = index_as_git_sees_it(repo) + repo.git({"diff-files", "--name-only"});
        EXPECT_EQ(on_disk != as_read, git_wrote && c.changes_listing);
        {
            auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
            ASSERT_TRUE(lock.has_value()) << lock.error().display();
            ASSERT_TRUE(lock->stage().has_value());
            ASSERT_TRUE(lock->install().has_value());
        }
        EXPECT_EQ(index_as_git_sees_it(repo) + repo.git({"diff-files", "--name-only"}), on_disk);
    }
}

// While another program holds the lock, the handle's index (changed in memory meanwhile) is
// neither taken nor read; once that program has written the index and let the lock go, the lock
// taken then holds what it wrote.
TEST(IndexLock, IndexWrittenUnderAnotherLockIsTheOneTaken) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "one");
    refresh_index(repo);
    auto handle = open_repo(repo.path());
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
    git_logic::repository::IndexHandle index(raw);
    ASSERT_EQ(git_index_remove_bypath(index.get(), "a.txt"), 0);
    const auto lock_file = repo.git_dir() / "index.lock";
    repo.write_file(".git/index.lock", "someone else's\n");
    ASSERT_FALSE(git_logic::worktree::IndexLock::acquire(handle.get()).has_value());
    EXPECT_EQ(file_bytes(lock_file), "someone else's\n");
    // The other program writes the index (git's own lock, once the file above is gone).
    fs::remove(lock_file);
    const git_oid other = blob_of(repo, "other\n");
    repo.git({"update-index", "--add", "--cacheinfo", std::string("100644,") + git_oid_tostr_s(&other) + ",b.txt"});
    const std::string written = index_as_git_sees_it(repo);
    {
        auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        EXPECT_NE(git_index_get_bypath(lock->index(), "a.txt", 0), nullptr);
        ASSERT_TRUE(lock->stage().has_value());
        ASSERT_TRUE(lock->install().has_value());
    }
    EXPECT_EQ(index_as_git_sees_it(repo), written);
}

namespace {

// Every entry with its stat data, as libgit2 holds them.
std::string entries_of(git_index* index) {
    std::string out;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        out += fmt::format("{} {:o} {} {} {}.{} {}.{} {} {} {:x} {:x}\n", e->path, e->mode, git_oid_tostr_s(&e->id),
                           e->file_size, e->mtime.seconds, e->mtime.nanoseconds, e->ctime.seconds,
                           e->ctime.nanoseconds, e->ino, e->dev, e->flags & ~GIT_INDEX_ENTRY_NAMEMASK,
                           e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS);
    }
    return out;
}

}  // namespace

// A lock let go without installing leaves in memory exactly the index file, whatever was changed
// in memory under it: stat data included.
TEST(IndexLock, DroppedLockDropsEveryChangeMadeInMemory) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&, git_index*)> change;
    };
    const std::vector<Case> cases{
        {"nothing changed", [](const test_support::TempRepo&, git_index*) {}},
        {"an entry added", [](const test_support::TempRepo& repo, git_index* index) {
             git_index_entry entry{};
             entry.mode = GIT_FILEMODE_BLOB;
             entry.id = blob_of(repo, "new\n");
             entry.path = "b.txt";
             ASSERT_EQ(git_index_add(index, &entry), 0);
         }},
        {"an entry's object changed", [](const test_support::TempRepo& repo, git_index* index) {
             git_index_entry entry = *git_index_get_bypath(index, "a.txt", 0);
             entry.id = blob_of(repo, "other\n");
             ASSERT_EQ(git_index_add(index, &entry), 0);
         }},
        {"an entry's stat data changed", [](const test_support::TempRepo&, git_index* index) {
             auto* entry = const_cast<git_index_entry*>(git_index_get_bypath(index, "a.txt", 0));
             entry->mtime.seconds += 1;
             entry->file_size += 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.commit_file("a.txt", "a\n", "one");
        refresh_index(repo);
        auto handle = open_repo(repo.path());
        git_index* raw_fresh = nullptr;
        ASSERT_EQ(git_index_open(&raw_fresh, (repo.git_dir() / "index").c_str()), 0);
        git_logic::repository::IndexHandle fresh(raw_fresh);
        {
            auto lock = git_logic::worktree::IndexLock::acquire(handle.get());
            ASSERT_TRUE(lock.has_value()) << lock.error().display();
            c.change(repo, lock->index());
        }
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
        git_logic::repository::IndexHandle index(raw);
        EXPECT_EQ(entries_of(index.get()), entries_of(fresh.get()));
    }
}
