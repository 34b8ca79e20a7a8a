// The checkout into a new working tree (a clone's): its files are made at their names, with no
// temporary name and no rename, and what appeared at a name meanwhile is neither followed nor
// opened: that one file goes the usual way. Each against git's `reset --hard` on a twin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../operations/replay_test_support.hpp"
#include "../write_ops_test_util.hpp"
#include "git_logic/operations/cancellation_flag.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/write_cancellation.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "writer/writer_hooks_test_support.hpp"

namespace {

using namespace write_ops_test;
namespace fs = std::filesystem;
using test_support::TempRepo;
using writer_hooks_test::ScopedHooks;

// More files than the writer lands on one thread, in a few folders, a link and an executable.
void committed_tree(const TempRepo& repo) {
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 40; ++f) repo.write_file(fmt::format("d{}/f{:02}.txt", d, f), fmt::format("{} {}\n", d, f));
    repo.write_file("top.sh", "#!/bin/sh\n", true);
    repo.write_symlink("d0/link", "f00.txt");
    repo.commit_all("tree");
}

// The state of a repository just initialised by a clone: HEAD names the commit, the index is
// empty and the working tree holds nothing but .git.
void as_new_working_tree(const TempRepo& repo) {
    repo.git({"rm", "-r", "-q", "--cached", "."});
    for (const auto& entry : fs::directory_iterator(repo.path()))
        if (entry.path().filename() != ".git") fs::remove_all(entry.path());
}

// A commit of one flat tree of `entries` files (three contents in turn) and a folder of two,
// made with `git mktree` as a clone finds it: HEAD names it, no index, no files.
void wide_commit(const TempRepo& repo, int entries) {
    std::vector<std::string> blobs;
    for (const char* content : {"a\n", "b\n", "c\n"})
        blobs.push_back(test_support::git_in(repo.path(), {"hash-object", "-w", "--stdin"}, content).out.substr(0, 40));
    const std::string sub =
        test_support::git_in(repo.path(), {"mktree"},
                             fmt::format("100644 blob {}\tx\n100755 blob {}\ty\n", blobs[0], blobs[1]))
            .out.substr(0, 40);
    std::string lines;
    for (int i = 0; i < entries; ++i) lines += fmt::format("100644 blob {}\tf{:06}\n", blobs[i % 3], i);
    lines += fmt::format("040000 tree {}\tsub\n", sub);
    const std::string tree = test_support::git_in(repo.path(), {"mktree"}, lines).out.substr(0, 40);
    const std::string commit = test_support::git_in(repo.path(), {"commit-tree", "-m", "wide", tree}).out.substr(0, 40);
    repo.git({"update-ref", "refs/heads/main", commit});
}

// How the landed counts the cancellation check is told went.
struct LandedCounts {
    LandedCounts() {
        git_logic::worktree::write_cancellation_test_hooks().before_check =
            [this](std::size_t landed, std::string_view path, git_logic::worktree::WriteCancellation cancel) {
                if (path.empty()) return;
                if (landed != last + 1) ++out_of_turn;
                last = landed;
                if (landed == cancel_at && cancel != nullptr) cancel->set();
            };
    }
    ~LandedCounts() { git_logic::worktree::write_cancellation_test_hooks().before_check = {}; }
    std::size_t last = 0;
    int out_of_turn = 0;
    std::size_t cancel_at = 0;
};

}  // namespace

// More files than the landing holds in flight (17,000 in one folder): every one is written and in
// the index as `git reset --hard` makes them on a twin, the files landed are counted in order,
// and a cancellation removes every file again, wherever it comes: early, past 16,384 files
// (where the writes were once handed over in slices), near the end; the files in flight behind
// it (landed, not yet recorded) go too.
TEST(EmptyWorktreeCheckout, AWideTreeIsWrittenWholeOrNotAtAll) {
    constexpr int kEntries = 17000;
    for (const std::size_t cancel_at : {std::size_t{0}, std::size_t{100}, std::size_t{16390},
                                        std::size_t{kEntries - 300}}) {
        const bool cancelled = cancel_at != 0;
        SCOPED_TRACE(cancelled ? fmt::format("cancelled after {} files", cancel_at) : std::string("written whole"));
        TempRepo repo;
        wide_commit(repo, kEntries);
        LandedCounts counts;
        git_logic::operations::CancellationFlag cancel;
        counts.cancel_at = cancel_at;
        auto handle = open_repo(repo.path());
        auto done = git_logic::worktree::check_out_into_empty_worktree(handle.get(), {}, &cancel);
        EXPECT_EQ(counts.out_of_turn, 0);
        if (cancelled) {
            ASSERT_FALSE(done.has_value());
            EXPECT_TRUE(git_logic::worktree::is_write_cancelled(done.error())) << done.error().display();
            EXPECT_EQ(counts.last, counts.cancel_at);
            EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()).size(), 0U);
            EXPECT_EQ(repo.git({"ls-files"}), "");
            continue;
        }
        ASSERT_TRUE(done.has_value()) << done.error().display();
        EXPECT_EQ(counts.last, static_cast<std::size_t>(kEntries + 2));
        TempRepo twin;
        wide_commit(twin, kEntries);
        twin.git({"reset", "-q", "--hard", "HEAD"});
        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
        EXPECT_EQ(repo.status_porcelain(), "");
        EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), replay_test::files_below(twin.path(), twin.git_dir()));
    }
}

// The top names of a wide tree are looked up on several threads before anything is made: links
// to a file and to a folder outside, standing at top names, are looked at and never followed,
// and the checkout equals `git reset --hard` on a twin with the same entries in the way.
TEST(EmptyWorktreeCheckout, TopNamesLookedUpOnThreadsFollowNothing) {
    constexpr int kEntries = 6000;  // enough names for the look-ups to go on threads
    TempRepo outside;
    outside.write_file("secret", "outside\n");
    TempRepo repo;
    wide_commit(repo, kEntries);
    TempRepo twin;
    wide_commit(twin, kEntries);
    for (const TempRepo* r : {&repo, &twin}) {
        fs::create_symlink(outside.path() / "secret", r->path() / "f000007");
        fs::create_symlink(outside.path(), r->path() / "f005999");
    }
    twin.git({"reset", "-q", "--hard", "HEAD"});
    auto handle = open_repo(repo.path());
    auto done = git_logic::worktree::check_out_into_empty_worktree(handle.get());
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(outside.read_file("secret"), "outside\n");
    EXPECT_EQ(replay_test::files_below(outside.path(), outside.git_dir()),
              (std::map<std::string, std::string>{{"secret", "f:outside\n"}}));
    EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
    EXPECT_EQ(repo.status_porcelain(), twin.status_porcelain());
    EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), replay_test::files_below(twin.path(), twin.git_dir()));
}

TEST(EmptyWorktreeCheckout, FilesAreMadeAtTheirNamesAndWhatAppearedIsNeverFollowed) {
    struct Case {
        const char* name;
        // Done to the working tree before the checkout (on both twins); `outside` is a folder
        // outside the repository.
        std::function<void(const TempRepo&, const fs::path& outside)> appeared;
        int renames;  // the files that go through a temporary name
    };
    const std::vector<Case> cases{
        {"nothing there", [](const TempRepo&, const fs::path&) {}, 0},
        {"a link to outside at a file's name",
         [](const TempRepo& r, const fs::path& outside) { fs::create_symlink(outside / "secret", r.path() / "d1/f07.txt"); },
         1},
        {"a file at a file's name",
         [](const TempRepo& r, const fs::path&) { r.write_file("d2/f30.txt", "someone's\n"); }, 1},
        {"a link at a link's name",
         [](const TempRepo& r, const fs::path& outside) { fs::create_symlink(outside / "secret", r.path() / "d0/link"); },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        committed_tree(repo);
        TempRepo twin;
        committed_tree(twin);
        TempRepo outside;
        outside.write_file("secret", "outside\n");
        for (const TempRepo* r : {&repo, &twin}) {
            as_new_working_tree(*r);
            fs::create_directories(r->path() / "d1");
            fs::create_directories(r->path() / "d2");
            fs::create_directories(r->path() / "d0");
            c.appeared(*r, outside.path());
        }
        twin.git({"reset", "-q", "--hard", "HEAD"});

        std::atomic<int> renames{0};
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.threaded = true;
        hooks.before_rename = [&renames](int, const char*) { ++renames; };
        const ScopedHooks scoped(std::move(hooks));
        auto handle = open_repo(repo.path());
        auto done = git_logic::worktree::check_out_into_empty_worktree(handle.get());
        ASSERT_TRUE(done.has_value()) << done.error().display();

        EXPECT_EQ(renames.load(), c.renames);
        EXPECT_EQ(outside.read_file("secret"), "outside\n");
        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
        EXPECT_EQ(repo.status_porcelain(), "");
        EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), replay_test::files_below(twin.path(), twin.git_dir()));
        // The stat data recorded are the files' as they stand: a refresh finds nothing to settle.
        EXPECT_EQ(repo.git_result({"diff-files", "--quiet"}).exit_code, 0);
        struct stat st {};
        ASSERT_EQ(::lstat((repo.path() / "top.sh").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0U);
    }
}
