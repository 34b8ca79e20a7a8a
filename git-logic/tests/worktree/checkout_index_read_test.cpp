// A checkout on a handle that read the index before it began: what it stages is what git's
// checkout makes from the index file as it stands, whatever the handle changed in memory and
// whatever git wrote after the handle's read (with the file's size and time kept).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempDir;
using test_support::TempRepo;

sc::OperationMetadata metadata() { return sc::OperationMetadata{"SwitchBranch-abc", sc::OperationType::SwitchBranch, true}; }

// Runs `write` (git writing the index) and gives the index file its size and time back.
void git_writes_keeping_size_and_time(const TempRepo& repo, const std::function<void()>& write) {
    const auto index = repo.git_dir() / "index";
    const auto size = fs::file_size(index);
    const auto time = mtime_of(index);
    const std::string bytes = file_bytes(index);
    write();
    set_mtime(index, time);
    EXPECT_NE(file_bytes(index), bytes);
    EXPECT_EQ(fs::file_size(index), size);
}

std::string blob_of(const TempRepo& repo, const char* content) {
    return repo.git_result({"hash-object", "-w", "--stdin"}, content).out.substr(0, 40);
}

}  // namespace

TEST(CheckoutIndexRead, StagesWhatGitMakesFromTheIndexFile) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&, git_index*)> change;
        bool refused;  // a change git staged: the checkout refuses, the index stays git's
    };
    const std::vector<Case> cases{
        {"index read before, unchanged", [](const TempRepo&, git_index*) {}, false},
        {"an entry added in memory",
         [](const TempRepo& repo, git_index* index) {
             git_index_entry entry{};
             entry.mode = GIT_FILEMODE_BLOB;
             ASSERT_EQ(git_oid_fromstr(&entry.id, blob_of(repo, "ghost\n").c_str()), 0);
             entry.path = "ghost.txt";
             ASSERT_EQ(git_index_add(index, &entry), 0);
         },
         false},
        {"an entry's object changed in memory",
         [](const TempRepo& repo, git_index* index) {
             git_index_entry entry = *git_index_get_bypath(index, "keep.txt", 0);
             ASSERT_EQ(git_oid_fromstr(&entry.id, blob_of(repo, "other\n").c_str()), 0);
             ASSERT_EQ(git_index_add(index, &entry), 0);
         },
         false},
        {"a file's stat data refreshed by git",
         [](const TempRepo& repo, git_index*) {
             git_writes_keeping_size_and_time(repo, [&] {
                 set_mtime(repo.path() / "keep.txt", {mtime_of(repo.git_dir() / "index").tv_sec - 3600, 0});
                 repo.git({"update-index", "-q", "--refresh"});
             });
         },
         false},
        {"a change staged by git",
         [](const TempRepo& repo, git_index*) {
             git_writes_keeping_size_and_time(repo, [&] {
                 repo.git({"update-index", "--cacheinfo", "100644," + blob_of(repo, "staged\n") + ",keep.txt"});
             });
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.write_file("keep.txt", "keep\n");
        repo.write_file("dir/change.txt", "one\n");
        repo.commit_all("first");
        repo.write_file("dir/change.txt", "two\n");
        repo.write_file("added.txt", "new\n");
        const std::string second = repo.commit_all("second");
        repo.git({"checkout", "-q", "HEAD~1"});
        // Cached trees no longer valid (as after any change git stages), then a settled index.
        repo.git({"update-index", "--cacheinfo", "100644," + repo.git({"hash-object", "keep.txt"}) + ",keep.txt"});
        repo.git({"update-index", "-q", "--refresh"});

        auto handle = open_repo(repo.path());
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
        git_logic::repository::IndexHandle index(raw);
        c.change(repo, index.get());

        TempDir copies("stravel-twin");
        const auto twin_path = copies.path() / "twin";
        ASSERT_EQ(test_support::run_process({"cp", "-a", repo.path().string(), twin_path.string()}).exit_code, 0);
        const TempRepo twin = TempRepo::at(twin_path);
        const auto twin_checkout = twin.git_result({"checkout", "-q", second});
        const std::string index_bytes = file_bytes(repo.git_dir() / "index");

        sc::concurrency::QueueSender<sc::ProcessorStatus> closed;
        auto r = git_logic::worktree::checkout_commit(handle.get(), oid(second), closed, metadata());
        if (c.refused) {
            EXPECT_FALSE(r.has_value());
            EXPECT_EQ(file_bytes(repo.git_dir() / "index"), index_bytes);
            EXPECT_EQ(repo.read_file("dir/change.txt"), "one\n");
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().display();
        ASSERT_EQ(twin_checkout.exit_code, 0) << twin_checkout.err;
        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
        EXPECT_EQ(repo.git_result({"diff", "--cached", "--quiet", second}).exit_code, 0);
        EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "");
        // Clean against the commit checked out (HEAD stays where it was).
        EXPECT_EQ(repo.git_result({"diff", "--quiet"}).exit_code, 0);
        EXPECT_EQ(repo.git({"ls-files", "--others"}), "");
    }
}
