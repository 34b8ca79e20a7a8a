// The index lock taken as git takes it: refused while another program holds it, and an index
// written through it keeps everything git reads from an index.
#include <gtest/gtest.h>

#include <filesystem>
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
        bool index_rewritten;
        const char* stale_after;
    };
    const std::vector<Case> cases{{"index as read", false, ""}, {"index written meanwhile", true, "a.txt"}};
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
        if (c.index_rewritten) repo.git({"read-tree", "HEAD"});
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
