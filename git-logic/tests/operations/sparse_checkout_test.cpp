// A sparse checkout: index entries outside the cone are marked skip-worktree and have no files.
// Their absence is no change, and a checkout writes nothing outside the cone; git on a twin
// copy is the reference.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "git_logic/worktree/workspace_dirty.hpp"
#include "operation_run_support.hpp"

using namespace operation_run;
using write_ops_test::Twin;

namespace {

// in/ is the cone; out/ holds ten files outside it. "other" changes in/f1 and out/g1, deletes
// out/g2 and adds a file inside the cone, one in out/ and one in a new folder; "ahead" is main
// plus the same changes.
void sparse_repo(const test_support::TempRepo& repo) {
    for (int i = 0; i < 10; ++i) {
        repo.write_file("in/f" + std::to_string(i), "in " + std::to_string(i) + "\n");
        repo.write_file("out/g" + std::to_string(i), "out " + std::to_string(i) + "\n");
    }
    repo.write_file("top.txt", "top\n");
    repo.commit_all("base");
    repo.git({"branch", "other"});
    repo.checkout("other");
    repo.write_file("in/f1", "in 1 changed\n");
    repo.write_file("out/g1", "out 1 changed\n");
    repo.remove_file("out/g2");
    repo.write_file("in/new.txt", "new inside\n");
    repo.write_file("out/new.txt", "new outside\n");
    repo.write_file("later/new.txt", "new folder\n");
    repo.commit_all("other");
    repo.checkout("main");
    repo.git({"branch", "ahead", "other"});
    repo.git({"sparse-checkout", "set", "--cone", "in"});
}

std::string view_with_marks(const test_support::TempRepo& repo) {
    return repository_view(repo) + "\nmarks:\n" + repo.git({"ls-files", "-t"});
}

struct SparseCase {
    const char* name;
    sc::RepositoryCommand command;
    std::vector<std::string> git_args;
};

class SparseCheckout : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseCheckout, WritesNothingOutsideTheConeAsGitDoes) {
    Harness h;
    sparse_repo(h.repo);
    ASSERT_EQ(h.repo.status_porcelain(), "");
    ASSERT_FALSE(std::filesystem::exists(h.repo.path() / "out"));
    Twin twin(h.repo);
    auto run = run_command(h, GetParam().command);
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << error_text(run.result.error());
    twin.repo().git(GetParam().git_args);
    EXPECT_EQ(view_with_marks(h.repo), view_with_marks(twin.repo()));
    EXPECT_FALSE(std::filesystem::exists(h.repo.path() / "out"));
    EXPECT_FALSE(std::filesystem::exists(h.repo.path() / "later"));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SparseCheckout,
    ::testing::Values(SparseCase{"Switch", rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}},
                                 {"switch", "-q", "other"}},
                      SparseCase{"FastForward",
                                 rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/ahead")}},
                                 {"merge", "-q", "--ff-only", "ahead"}}),
    [](const ::testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// The files of skip-worktree entries are not looked at: missing or not, they are no change.
TEST(SparseCheckoutDirtiness, SkipWorktreeEntriesAreNotChanges) {
    test_support::TempRepo repo;
    sparse_repo(repo);
    auto handle = write_ops_test::open_repo(repo.path());
    auto clean = git_logic::worktree::is_workspace_dirty(handle.get());
    ASSERT_TRUE(clean.has_value());
    EXPECT_FALSE(*clean) << "git status says: " << repo.status_porcelain();

    // A change inside the cone still counts, as does an untracked file outside it.
    repo.write_file("in/f0", "edited\n");
    auto edited = git_logic::worktree::is_workspace_dirty(handle.get());
    ASSERT_TRUE(edited.has_value());
    EXPECT_TRUE(*edited);
    repo.git({"checkout", "--", "in/f0"});
    repo.write_file("out/untracked.txt", "new\n");
    auto untracked = git_logic::worktree::is_workspace_dirty(handle.get());
    ASSERT_TRUE(untracked.has_value());
    EXPECT_TRUE(*untracked);
}

}  // namespace
