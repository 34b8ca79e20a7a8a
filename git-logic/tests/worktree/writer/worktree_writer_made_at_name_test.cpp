// A switch removes each clean file it replaces and makes the new one at its name, as git's
// checkout does. What that must never cost: a file standing at the name afterwards opened or
// followed, a write that fails after the old file went leaving it missing (a file that cannot
// grow, a full file system), stat data in the index that are not the file's. Each against git
// on a twin, or against the repository as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../operations/commit_ops_test_support.hpp"
#include "../../operations/operation_run_support.hpp"
#include "../../operations/replay_test_support.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "writer_hooks_test_support.hpp"
#include "test_support/file_size_limit.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

namespace {

using writer_hooks_test::ScopedHooks;

sc::RepositoryCommand switch_to_other() { return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}}; }

// main: d/f0 .. d/f<n-1> and e/g; other: each of them changed (to `other_bytes` of "o" for the
// files of d from `large_from` on, else to a line).
void changed_files(const test_support::TempRepo& repo, int n, int large_from = -1, std::size_t other_bytes = 0) {
    for (int i = 0; i < n; ++i) repo.write_file("d/f" + std::to_string(i), "main\n");
    repo.write_file("e/g", "main\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    for (int i = 0; i < n; ++i)
        repo.write_file("d/f" + std::to_string(i),
                        large_from >= 0 && i >= large_from ? std::string(other_bytes, 'o') : "other " + std::to_string(i) + "\n");
    repo.write_file("e/g", "other\n");
    repo.commit_all("other");
    repo.checkout("main");
    write_ops_test::refresh_index(repo);
}

void expect_as_twin(const test_support::TempRepo& repo, const test_support::TempRepo& twin) {
    EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
    EXPECT_EQ(repo.status_porcelain(), twin.status_porcelain());
    EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), replay_test::files_below(twin.path(), twin.git_dir()));
}

// Calls `act` at the `n`-th file made at its name (1-based) with its folder and name.
std::function<void(int, const char*)> at_made(int n, std::function<void(int, const char*)> act) {
    return [n, act = std::move(act), seen = std::make_shared<std::atomic<int>>(0)](int dir, const char* leaf) {
        if (++*seen == n) act(dir, leaf);
    };
}

}  // namespace

// Few files (one at a time) and many (on the landing threads): each replaced file is made at its
// name once its old file went, none through a temporary name; the switch ends as git's on a twin,
// and the stat data recorded are the files' as they stand (a refresh finds nothing to settle).
TEST(WorktreeWriterMadeAtName, ASwitchMakesEachReplacingFileAtItsName) {
    for (const int n : {3, 300}) {
        SCOPED_TRACE(n);
        Harness h;
        changed_files(h.repo, n);
        Twin twin(h.repo);
        std::atomic<int> made{0};
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.threaded = true;
        hooks.before_made_at_name = [&made](int, const char*) { ++made; };
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, switch_to_other());
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        EXPECT_EQ(made.load(), n + 1);
        twin.repo().git({"switch", "-q", "other"});
        expect_as_twin(h.repo, twin.repo());
        EXPECT_EQ(h.repo.git_result({"diff-files", "--quiet"}).exit_code, 0);
    }
}

// Between the removal of the old file and the creation of the new one, something takes the
// name: someone's file, an empty folder, a link to an outside file. Nothing there is opened or
// followed: the switch writes the new file there all the same (the usual way: looked at,
// replaced through a temporary name) and ends as `git switch other` on a twin; the outside file
// is as it was.
TEST(WorktreeWriterMadeAtName, WhatTakesTheNameAfterTheOldFileWentEndsAsGit) {
    struct Case {
        const char* name;
        std::function<void(int dir, const char* leaf, const fs::path& secret)> act;
    };
    const std::vector<Case> cases{
        {"a file",
         [](int dir, const char* leaf, const fs::path&) {
             const int fd = ::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "someone's\n", 10), 10);
             ::close(fd);
         }},
        {"an empty folder", [](int dir, const char* leaf, const fs::path&) { ASSERT_EQ(::mkdirat(dir, leaf, 0755), 0); }},
        {"a link to an outside file",
         [](int dir, const char* leaf, const fs::path& secret) { ASSERT_EQ(::symlinkat(secret.c_str(), dir, leaf), 0); }},
    };
    for (const int n : {3, 300}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " files");
            test_support::TempDir outside{"stravel-outside"};
            std::ofstream(outside.path() / "secret", std::ios::binary) << "outside\n";
            Harness h;
            changed_files(h.repo, n);
            Twin twin(h.repo);
            git_logic::worktree::WorktreeWriterTestHooks hooks;
            hooks.threaded = true;
            hooks.before_made_at_name = at_made(2, [&](int dir, const char* leaf) { c.act(dir, leaf, outside.path() / "secret"); });
            const ScopedHooks scoped(std::move(hooks));

            auto run = run_operation(h, switch_to_other());
            ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
            twin.repo().git({"switch", "-q", "other"});
            expect_as_twin(h.repo, twin.repo());
            EXPECT_EQ(write_ops_test::file_bytes(outside.path() / "secret"), "outside\n");
        }
    }
}

// The new file cannot be written after its old file went (it may not grow past a limit): the
// switch fails, and every file is put back, the removed ones written again from the old tree;
// HEAD, the index and the files as before. Run again without the limit, the switch ends as git's.
TEST(WorktreeWriterMadeAtName, AFileThatCannotBeWrittenAfterItsOldOneWentIsPutBack) {
    for (const int n : {3, 300}) {
        SCOPED_TRACE(n);
        Harness h;
        // The files from the middle of d on are larger than the limit.
        changed_files(h.repo, n, n / 2, 64 * 1024);
        Twin twin(h.repo);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        const std::string index_before = operation_run::raw_index(h.repo);
        {
            auto run = [&] {
                const test_support::FileSizeLimit limit(16 * 1024);
                EXPECT_TRUE(limit.held());
                return run_operation(h, switch_to_other());
            }();
            ASSERT_FALSE(run.result.has_value());
            EXPECT_NE(error_text(run.result).find("The files written were put back"), std::string::npos)
                << error_text(run.result);
        }
        replay_test::expect_unchanged(before, h.repo);
        EXPECT_EQ(operation_run::raw_index(h.repo), index_before);
        EXPECT_FALSE(fs::exists(h.repo.git_dir() / "index.lock"));
        EXPECT_EQ(h.repo.status_porcelain(), "");

        auto rerun = run_operation(h, switch_to_other());
        ASSERT_EQ(rerun.result, RunOutcome::Completed) << error_text(rerun.result);
        twin.repo().git({"switch", "-q", "other"});
        expect_as_twin(h.repo, twin.repo());
    }
}

namespace {

// A small tmpfs the test's repositories are made in (TMPDIR), unmounted at the end; none where
// the test may not mount one.
class SmallFileSystem {
public:
    SmallFileSystem() : holder_("stravel-small-fs") {
        point_ = holder_.path() / "fs";
        fs::create_directory(point_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", point_.c_str(), "tmpfs", 0, "size=40m") == 0;
        if (mounted_) environment_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"TMPDIR", point_.string()}});
    }
    ~SmallFileSystem() {
        environment_.reset();
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills it but for `left` bytes.
    void fill_but(std::uintmax_t left) const {
        struct statvfs st {};
        ASSERT_EQ(::statvfs(point_.c_str(), &st), 0);
        const std::uintmax_t free = static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
        ASSERT_GT(free, left);
        std::ofstream filler(point_ / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        for (std::uintmax_t written = 0; written + chunk.size() <= free - left; written += chunk.size()) filler << chunk;
    }
    void empty() const { fs::remove(point_ / "filler"); }

private:
    test_support::TempDir holder_;
    fs::path point_;
    bool mounted_ = false;
    std::optional<write_ops_test::ScopedEnvironment> environment_;
};

}  // namespace

// The file system fills up in the middle of a switch whose new files are larger than the old
// ones: the switch fails, and every file is put back (a removed one written again in the room its
// own removal freed); HEAD, the index and the files as before.
TEST(WorktreeWriterMadeAtName, AFullFileSystemInTheMiddleOfASwitchPutsEveryFileBack) {
    for (const int n : {3, 300, 1200}) {
        SCOPED_TRACE(n);
        SmallFileSystem small;
        if (!small.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
        Harness h;
        changed_files(h.repo, n, 0, 3 * 4096);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        const std::string index_before = operation_run::raw_index(h.repo);
        // Each new file takes two pages more than its old one freed: room for about half of them.
        small.fill_but(static_cast<std::uintmax_t>(n) * 4096);
        auto run = run_operation(h, switch_to_other());
        small.empty();
        ASSERT_FALSE(run.result.has_value());
        EXPECT_NE(error_text(run.result).find("No space left on device"), std::string::npos) << error_text(run.result);
        EXPECT_NE(error_text(run.result).find("The files written were put back"), std::string::npos) << error_text(run.result);
        replay_test::expect_unchanged(before, h.repo);
        EXPECT_EQ(operation_run::raw_index(h.repo), index_before);
        EXPECT_FALSE(fs::exists(h.repo.git_dir() / "index.lock"));
        EXPECT_EQ(h.repo.status_porcelain(), "");
    }
}
