// New objects kept in memory for a rewrite and written out at the end, checked with git itself.
#include <gtest/gtest.h>

#include <string>

#include "../write_ops_test_util.hpp"
#include "git_logic/commits/object_batch.hpp"

namespace {

using namespace write_ops_test;
using git_logic::commits::ObjectBatch;
using test_support::TempRepo;

// A blob and a tree holding it, written through `repository`; returns the tree's id.
std::string write_tree_with(git_repository* repository, std::string_view content) {
    git_oid blob{};
    EXPECT_EQ(git_blob_create_from_buffer(&blob, repository, content.data(), content.size()), 0);
    git_treebuilder* builder = nullptr;
    EXPECT_EQ(git_treebuilder_new(&builder, repository, nullptr), 0);
    EXPECT_EQ(git_treebuilder_insert(nullptr, builder, "batched.txt", &blob, GIT_FILEMODE_BLOB), 0);
    git_oid tree{};
    EXPECT_EQ(git_treebuilder_write(&tree, builder), 0);
    git_treebuilder_free(builder);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &tree);
    return hex;
}

bool git_has(const TempRepo& repo, const std::string& id) {
    return repo.git_result({"cat-file", "-e", id}).exit_code == 0;
}

std::string object_counts(const TempRepo& repo) { return repo.git({"count-objects", "-v"}); }

TEST(ObjectBatch, ObjectsLandOnlyWhenFlushed) {
    TempRepo repo;
    repo.commit_file("a.txt", "a\n", "A");
    repo.git({"gc", "-q"});
    const std::string before = object_counts(repo);
    auto base = open_repo(repo.path());

    auto batch = ObjectBatch::begin(base.get());
    ASSERT_TRUE(batch) << batch.error().display();
    // Objects the repository has are read through the batch.
    git_object* head = nullptr;
    const git_oid head_oid = oid(repo.head()).to_git_oid();
    ASSERT_EQ(git_object_lookup(&head, batch->repository(), &head_oid, GIT_OBJECT_COMMIT), 0);
    git_object_free(head);
    const std::string tree = write_tree_with(batch->repository(), "kept in memory\n");
    // Readable through the batch at once; nowhere on disk yet.
    git_tree* read_back = nullptr;
    const git_oid tree_oid = oid(tree).to_git_oid();
    ASSERT_EQ(git_tree_lookup(&read_back, batch->repository(), &tree_oid), 0);
    git_tree_free(read_back);
    EXPECT_FALSE(git_has(repo, tree));
    EXPECT_EQ(object_counts(repo), before);

    ASSERT_TRUE(batch->flush());
    // git finds the blob and the tree, and the repository is whole; so does the handle the batch
    // began from.
    EXPECT_TRUE(git_has(repo, tree));
    EXPECT_EQ(repo.git({"ls-tree", tree}).substr(0, 12), "100644 blob ");
    EXPECT_NE(object_counts(repo).find("count: 2\n"), std::string::npos) << object_counts(repo);
    EXPECT_EQ(repo.git_result({"fsck", "--strict", "--no-dangling"}).exit_code, 0);
    git_object* found = nullptr;
    EXPECT_EQ(git_object_lookup(&found, base.get(), &tree_oid, GIT_OBJECT_TREE), 0);
    git_object_free(found);

    // A second round after a flush starts empty and writes only its own objects.
    const std::string second = write_tree_with(batch->repository(), "second round\n");
    ASSERT_TRUE(batch->flush());
    EXPECT_TRUE(git_has(repo, second));
    EXPECT_NE(object_counts(repo).find("count: 4\n"), std::string::npos) << object_counts(repo);
}

TEST(ObjectBatch, DroppedOrEmptyBatchWritesNothing) {
    TempRepo repo;
    repo.commit_file("a.txt", "a\n", "A");
    const std::string before = object_counts(repo);
    auto base = open_repo(repo.path());
    std::string dropped;
    {
        auto batch = ObjectBatch::begin(base.get());
        ASSERT_TRUE(batch);
        dropped = write_tree_with(batch->repository(), "never referenced\n");
    }
    EXPECT_FALSE(git_has(repo, dropped));
    {
        auto batch = ObjectBatch::begin(base.get());
        ASSERT_TRUE(batch);
        ASSERT_TRUE(batch->flush());
    }
    EXPECT_EQ(object_counts(repo), before);
}

}  // namespace
