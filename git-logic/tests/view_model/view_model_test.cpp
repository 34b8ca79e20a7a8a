// The view model of unborn, detached and conflicted repositories, checked against git.
#include "git_logic/view_model/view_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../read_ops_test_util.hpp"

namespace accel = git_logic::graph_cache;
namespace sc = shared_contracts;
using git_logic::view_model::build_view_model;
using read_ops_test::oid;
using test_support::TempDir;
using test_support::TempRepo;

namespace {

// Sorted, so that a comparison does not depend on the order in which the view lists its files.
std::vector<std::string> paths_of(const sc::ViewModelData& view) {
    std::vector<std::string> paths;
    for (const auto& f : view.files) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

TEST(ViewModel, UnbornHeadGivesAnEmptyHistoryWithTheFilesAsAdded) {
    read_ops_test::isolate_libgit2_config();
    const TempRepo repo;
    repo.write_file("new.txt", "hello\n");
    repo.write_file("staged.txt", "staged\n");
    // Only staged.txt enters the index; new.txt stays untracked. With no commit to compare
    // against, both must come out as added.
    repo.git({"add", "staged.txt"});
    auto view = build_view_model(repo.path().string(), std::nullopt, accel::make_shared_graph());
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->available_branches.empty());
    ASSERT_TRUE(view->workspace_head.has_value());
    // get_if yields null when the variant holds another alternative, so the assertion after it has
    // to stop the test before head is dereferenced.
    const auto* head = std::get_if<sc::head_state::AttachedBranch>(&*view->workspace_head);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->branch_ref, "refs/heads/main");
    // HEAD names main, but no commit exists yet, so the branch has a ref and no oid.
    EXPECT_EQ(head->head_oid, std::nullopt);
    EXPECT_EQ(paths_of(*view), (std::vector<std::string>{"new.txt", "staged.txt"}));
    for (const auto& f : view->files) EXPECT_EQ(f.change_type, sc::ChangeType::Added) << f.path;
    EXPECT_FALSE(view->has_remotes);
}

TEST(ViewModel, DetachedHeadWithBranchesAndReuse) {
    const TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    const std::string second = repo.commit_file("a.txt", "b\n", "second");
    // topic stays on the first commit while main holds the second, so the two tips differ.
    repo.branch("topic", "HEAD~1");
    // Checking out a commit id detaches HEAD, even though main points at that same commit.
    repo.checkout(second);
    repo.write_file("a.txt", "changed\n");
    auto graph = accel::make_shared_graph();
    auto view = build_view_model(repo.path().string(), std::nullopt, graph);
    ASSERT_TRUE(view) << view.error();
    const auto* head = std::get_if<sc::head_state::DetachedHead>(&*view->workspace_head);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->head_oid, oid(second));
    ASSERT_EQ(view->available_branches.size(), 2u);
    EXPECT_EQ(view->available_branches[0].id, "refs/heads/main");
    EXPECT_EQ(view->available_branches[1].id, "refs/heads/topic");
    EXPECT_EQ(view->available_branches[1].headOid, oid(repo.rev_parse("topic")));
    ASSERT_EQ(view->files.size(), 1u);
    EXPECT_EQ(view->files[0].path, "a.txt");
    EXPECT_EQ(view->files[0].change_type, sc::ChangeType::Modified);
    EXPECT_TRUE(std::holds_alternative<sc::git_repo_state::Clean>(view->git_repo_state));

    // A previous view whose tips are unchanged: its entries come back as they were.
    auto previous = *view;
    // The repository has only two commits, so no count taken from it could give 42: finding 42
    // again shows that the entry came from the previous view and was not computed anew.
    previous.available_branches[1].ahead = 42;
    auto again = build_view_model(repo.path().string(), previous, graph);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->available_branches, previous.available_branches);
}

TEST(ViewModel, ConflictedMergeShowsTheConflictAndTheMergeState) {
    const TempRepo repo;
    repo.commit_file("c.txt", "base\n", "base");
    // theirs starts at base, and both sides then rewrite the single line of c.txt, so the merge
    // cannot settle it by itself.
    repo.branch("theirs");
    repo.commit_file("c.txt", "ours\n", "ours");
    repo.checkout("theirs");
    repo.commit_file("c.txt", "theirs\n", "theirs");
    repo.checkout("main");
    EXPECT_NE(repo.make_merge_conflict("theirs"), 0);
    auto view = build_view_model(repo.path().string(), std::nullopt, accel::make_shared_graph());
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(std::holds_alternative<sc::git_repo_state::Merging>(view->git_repo_state));
    EXPECT_TRUE(view->conflict_metadata_on_disk.has_value());
    ASSERT_EQ(view->files.size(), 1u);
    EXPECT_EQ(view->files[0].path, "c.txt");
    EXPECT_TRUE(std::holds_alternative<sc::conflict_status::Conflicted>(view->files[0].conflict_status));
    // UU is git's code for an unmerged path that both sides modified: building the view has left
    // the conflict in the index.
    EXPECT_EQ(repo.status_porcelain().substr(0, 2), "UU");
}

TEST(ViewModel, UnopenablePathFailsWithTheFilesThreadError) {
    // The child folder is never created, so there is no repository to open at that path.
    const TempDir dir("stravel-none");
    auto view = build_view_model((dir.path() / "missing").string(), std::nullopt, nullptr);
    ASSERT_FALSE(view);
    EXPECT_TRUE(view.error().is<sc::BackendError::Git>()) << view.error();
}
