// A checkout right after `cp -a`: every file's stat data differ from the index's record, so only
// content tells whether a file changed. Compared with `git checkout` on a second copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "test_support/process.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempDir;
using test_support::TempRepo;

sc::OperationMetadata metadata() { return sc::OperationMetadata{"SwitchBranch-abc", sc::OperationType::SwitchBranch, true}; }

// `dir/change.txt` differs between `main` and `later`; `dir/keep.txt` and `top.txt` do not.
struct Source {
    TempRepo repo;
    std::string later;
    explicit Source(const std::function<void(const TempRepo&)>& before_commit) {
        repo.write_file("top.txt", "top\n");
        repo.write_file("dir/keep.txt", "keep\n");
        repo.write_file("dir/change.txt", "one\n");
        before_commit(repo);
        repo.commit_all("first");
        repo.write_file("dir/change.txt", "two\n");
        later = repo.commit_all("second");
        repo.git({"checkout", "-q", "-B", "main", "HEAD~1"});
        repo.branch("later", later);
        repo.git({"status", "--porcelain"});  // a settled index, as in a repository in use
    }
};

// A `cp -a` copy: same bytes and times, new inodes and change times.
TempRepo copied(const TempRepo& source, const TempDir& into, const char* name) {
    const auto target = into.path() / name;
    const auto r = test_support::run_process({"cp", "-a", source.path().string(), target.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return TempRepo::at(target);
}

// Other bytes of the same size and modification time: nothing but the content tells.
void rewrite_keeping_stat(const TempRepo& repo, const char* path, const char* content) {
    const auto file = repo.path() / path;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    repo.write_file(path, content);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string index_bytes(const TempRepo& repo) { return file_bytes(repo.git_dir() / "index"); }

TEST(StaleStatCheckout, AgreesWithGitOnWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> before_commit;  // on the source, before `first`
        std::function<void(const TempRepo&)> after_copy;     // on each copy
        bool refused;
    };
    const auto nothing = [](const TempRepo&) {};
    // A clean filter that changes the file: its Git form is not the stored blob any more.
    const auto upper = [](const TempRepo& r) { r.git({"config", "filter.upper.clean", "tr a-z A-Z"}); };
    const std::vector<Case> cases = {
        {"copied only", nothing, nothing, false},
        {"same size and time, other content", nothing,
         [](const TempRepo& r) { rewrite_keeping_stat(r, "dir/change.txt", "ONE\n"); }, true},
        {"filter in a tracked attributes file", [](const TempRepo& r) {
             r.write_file(".gitattributes", "dir/change.txt filter=upper\n");
         }, upper, true},
        {"filter in a folder's attributes file", [](const TempRepo& r) {
             r.write_file("dir/.gitattributes", "change.txt filter=upper\n");
         }, upper, true},
        {"filter in info/attributes", nothing, [&](const TempRepo& r) {
             upper(r);
             r.write_file(".git/info/attributes", "dir/change.txt filter=upper\n");
         }, true},
        {"filter in core.attributesFile", nothing, [&](const TempRepo& r) {
             upper(r);
             r.write_file(".git/extra-attributes", "dir/change.txt filter=upper\n");
             r.git({"config", "core.attributesFile", (r.git_dir() / "extra-attributes").string()});
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source source(c.before_commit);
        TempDir copies("stravel-stale");
        const TempRepo ours = copied(source.repo, copies, "ours");
        const TempRepo theirs = copied(source.repo, copies, "git");
        c.after_copy(ours);
        c.after_copy(theirs);
        const std::string index_before = index_bytes(ours);

        const auto git_result = theirs.git_result({"checkout", "-q", source.later});
        EXPECT_EQ(git_result.exit_code != 0, c.refused) << git_result.err;
        auto handle = open_repo(ours.path());
        sc::concurrency::QueueSender<sc::ProcessorStatus> closed;
        const auto result = git_logic::worktree::checkout_commit(handle.get(), oid(source.later), closed, metadata());
        EXPECT_EQ(!result.has_value(), c.refused) << (result ? "written" : result.error().display());
        if (result.has_value() == c.refused) continue;
        if (c.refused) {
            EXPECT_NE(result.error().display().find(git_logic::worktree::kDirtyCheckoutRefusal), std::string::npos) << result.error().display();
            EXPECT_EQ(index_bytes(ours), index_before);
            EXPECT_EQ(ours.read_file("dir/change.txt"), theirs.read_file("dir/change.txt"));
            continue;
        }
        EXPECT_EQ(ours.git({"ls-files", "-s"}), theirs.git({"ls-files", "-s"}));
        EXPECT_EQ(ours.read_file("dir/change.txt"), "two\n");
        // As git's checkout writes it: the index records the copies' stat data (diff-files trusts
        // the record and reads no file, so a stale record shows as a change).
        EXPECT_EQ(theirs.git({"diff-files", "--name-only"}), "");
        EXPECT_EQ(ours.git({"diff-files", "--name-only"}), "");
    }
}

}  // namespace
