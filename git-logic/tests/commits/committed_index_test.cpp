// The index after a commit made from intents, the state files a commit concludes, and the
// guarded deletion of a branch, checked with git's own plumbing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/commits/commit_in_progress.hpp"
#include "git_logic/commits/committed_index.hpp"
#include "git_logic/refs/branch_reference.hpp"

namespace {

namespace fs = std::filesystem;
using namespace write_ops_test;
using git_logic::commits::tree_modification::Remove;
using git_logic::commits::tree_modification::Upsert;

std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

std::string blob(const test_support::TempRepo& repo, std::string_view content) {
    auto r = repo.git_result({"hash-object", "-w", "--stdin"}, content);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, 40);
}

void write_git_file(const test_support::TempRepo& repo, const std::string& name, const std::string& content) {
    fs::create_directories((repo.git_dir() / name).parent_path());
    std::ofstream(repo.git_dir() / name, std::ios::binary) << content;
}

}  // namespace

// The touched paths get the tree's entries: chosen content for a partly committed file, no entry
// for a removal or a rename's old path. Entries equal to their working file keep its stat data,
// so git sees them clean; the partly committed file shows its remaining change.
TEST(CommittedIndex, EntriesComeFromTheTreeAndKeepStatOnlyWhereTheFileMatches) {
    test_support::TempRepo repo;
    repo.write_file("a.txt", lines(1, 20));
    repo.write_file("b.txt", "b\n");
    repo.write_file("c.txt", "c\n");
    repo.write_file("old.txt", "moved\n");
    repo.write_file("untouched.txt", "u\n");
    repo.commit_all("base");
    repo.write_file("a.txt", "first\n" + lines(2, 19) + "last\n");
    repo.write_file("b.txt", "b changed\n");
    repo.remove_file("c.txt");
    repo.remove_file("old.txt");
    repo.write_file("dir/new.txt", "moved\n");
    repo.write_file("run.sh", "#!/bin/sh\n", true);
    repo.write_file("untouched.txt", "u changed, not committed\n");

    // What a commit of the first line of a.txt, b.txt, the deletion, the rename and run.sh holds.
    const std::vector<git_logic::commits::TreeModification> modifications{
        Upsert{"a.txt", std::nullopt, oid(blob(repo, "first\n" + lines(2, 20))), git_logic::commits::kModeRegular},
        Upsert{"b.txt", std::nullopt, oid(blob(repo, "b changed\n")), git_logic::commits::kModeRegular},
        Remove{"c.txt"},
        Upsert{"dir/new.txt", "old.txt", oid(blob(repo, "moved\n")), git_logic::commits::kModeRegular},
        Upsert{"run.sh", std::nullopt, oid(blob(repo, "#!/bin/sh\n")), git_logic::commits::kModeExecutable},
    };
    auto handle = open_repo(repo.path());
    auto tree = git_logic::commits::create_modified_tree(handle.get(), oid(repo.rev_parse("HEAD^{tree}")), modifications);
    ASSERT_TRUE(tree.has_value()) << tree.error().display();

    auto written = git_logic::commits::write_index_entries_from_tree(handle.get(), *tree, modifications);
    ASSERT_TRUE(written.has_value()) << written.error().display();

    // The index is the tree (untouched.txt was the same in both).
    EXPECT_EQ(repo.git_result({"diff-index", "--cached", "--quiet", tree->to_hex()}).exit_code, 0)
        << repo.git({"diff-index", "--cached", tree->to_hex()});
    // Stat data without a refresh: only the partly committed file and the uncommitted one differ.
    EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "a.txt\nuntouched.txt");
    EXPECT_EQ(repo.git({"diff", "--stat=200", "--", "a.txt"}), " a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)");
}

// Conflict stages of a committed path are resolved; other paths keep theirs.
TEST(CommittedIndex, ResolvesTheConflictOfACommittedPath) {
    test_support::TempRepo repo;
    ASSERT_NE(repo.make_file_conflict("c.txt", "base\n", "ours\n", "theirs\n"), 0);
    repo.write_file("c.txt", "resolved\n");
    const std::vector<git_logic::commits::TreeModification> modifications{
        Upsert{"c.txt", std::nullopt, oid(blob(repo, "resolved\n")), git_logic::commits::kModeRegular}};
    auto handle = open_repo(repo.path());
    auto tree = git_logic::commits::create_modified_tree(handle.get(), oid(repo.rev_parse("HEAD^{tree}")), modifications);
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE(git_logic::commits::write_index_entries_from_tree(handle.get(), *tree, modifications).has_value());
    EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
    EXPECT_EQ(repo.git({"ls-files", "-s", "c.txt"}), "100644 " + blob(repo, "resolved\n") + " 0\tc.txt");
}

// What a commit removes of another operation's state, by what is there.
TEST(CommitInProgress, RemovesTheStateFilesGitCommitRemoves) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> left;
    };
    const std::string id(40, 'a');
    const std::vector<Case> cases{
        {"merge", {{"MERGE_HEAD", id + "\n"}, {"MERGE_MSG", "m\n"}, {"MERGE_MODE", ""}}, {}},
        {"squash merge", {{"SQUASH_MSG", "s\n"}}, {}},
        {"last step of a cherry-pick sequence",
         {{"CHERRY_PICK_HEAD", id + "\n"}, {"MERGE_MSG", "m\n"}, {"sequencer/todo", "pick " + id + " x\n"}},
         {}},
        {"cherry-pick sequence with steps left",
         {{"CHERRY_PICK_HEAD", id + "\n"}, {"sequencer/todo", "pick " + id + " x\npick " + id + " y\n"}},
         {"sequencer/todo"}},
        {"revert", {{"REVERT_HEAD", id + "\n"}, {"MERGE_MSG", "m\n"}}, {}},
        {"a sequence without a step in progress", {{"sequencer/todo", "pick " + id + " x\n"}}, {"sequencer/todo"}},
        {"an interactive rebase", {{"rebase-merge/head-name", "refs/heads/main\n"}}, {"rebase-merge/head-name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.commit_file("a.txt", "a\n", "base");
        for (const auto& [name, content] : c.files) write_git_file(repo, name, content);
        auto handle = open_repo(repo.path());
        auto removed = git_logic::commits::remove_state_files_after_commit(handle.get());
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        EXPECT_EQ(*removed, c.left.size() < c.files.size());
        std::vector<std::string> left;
        for (const auto& [name, content] : c.files)
            if (fs::exists(repo.git_dir() / name)) left.push_back(name);
        EXPECT_EQ(left, c.left);
    }
}

// MERGE_HEAD's commits in file order (an octopus merge has several); none without a merge.
TEST(CommitInProgress, ReadsMergeHeadsInOrder) {
    test_support::TempRepo repo;
    const std::string one = repo.commit_file("a.txt", "1\n", "one");
    const std::string two = repo.commit_file("a.txt", "2\n", "two");
    auto handle = open_repo(repo.path());
    auto none = git_logic::commits::read_merge_heads(handle.get());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    write_git_file(repo, "MERGE_HEAD", two + "\n" + one + "\n");
    auto heads = git_logic::commits::read_merge_heads(handle.get());
    ASSERT_TRUE(heads.has_value()) << heads.error().display();
    EXPECT_EQ(*heads, (std::vector<shared_contracts::ObjectId>{oid(two), oid(one)}));
}

// A branch is deleted, with its reflog, only while it points where the caller saw it.
TEST(BranchDeletion, OnlyFromTheExpectedCommit) {
    test_support::TempRepo repo;
    const std::string first = repo.commit_file("a.txt", "1\n", "one");
    repo.branch("topic");
    const std::string second = repo.commit_file("a.txt", "2\n", "two");
    auto handle = open_repo(repo.path());

    auto refused = git_logic::refs::delete_branch_reference(handle.get(), "refs/heads/main", oid(first));
    ASSERT_FALSE(refused.has_value());
    const std::string text = refused.error().display();
    EXPECT_NE(text.find(first), std::string::npos) << text;
    EXPECT_NE(text.find(second), std::string::npos) << text;
    EXPECT_EQ(repo.rev_parse("refs/heads/main"), second);

    ASSERT_TRUE(git_logic::refs::delete_branch_reference(handle.get(), "refs/heads/topic", oid(first)).has_value());
    EXPECT_NE(repo.git_result({"show-ref", "--verify", "-q", "refs/heads/topic"}).exit_code, 0);
    EXPECT_NE(repo.git_result({"reflog", "exists", "refs/heads/topic"}).exit_code, 0);

    auto missing = git_logic::refs::delete_branch_reference(handle.get(), "refs/heads/topic", oid(first));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().get_if<shared_contracts::BackendError::Generic>()->text.rfind("Branch reference not found: ", 0), 0u);
}
