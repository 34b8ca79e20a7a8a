// Whether attributes may reach a path, asked of a tree's attributes path after path in an order
// that leaves a folder and comes back to it (the answer of the folder asked last is kept): every
// path git gives an attribute to may have one, and no path beyond every attributes file has one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/filters/checkout_attributes.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "test_support/temp_repo.hpp"

TEST(CheckoutAttributes, WhetherAttributesMayReachAPathIsAnsweredFolderByFolderAsGitSetsThem) {
    test_support::TempRepo repo;
    repo.commit_file("a/.gitattributes", "*.txt text eol=crlf\n", "a's rules");
    repo.commit_file("a/b/.gitattributes", "*.bin -text\n", "a/b's rules");
    for (const char* path : {"top.txt", "a/x.txt", "a/b/y.bin", "a/b/c/z.txt", "b/q.txt", "c/d/r.txt"})
        repo.commit_file(path, "content\n", path);
    auto handle = git_logic::repository::open_repository(repo.path().string());
    ASSERT_TRUE(handle.has_value());
    const auto tree_id = shared_contracts::ObjectId::from_hex(repo.git({"rev-parse", "HEAD^{tree}"}));
    ASSERT_TRUE(tree_id.has_value());
    auto tree = git_logic::repository::lookup_tree(handle->get(), *tree_id);
    ASSERT_TRUE(tree.has_value());
    auto attributes = git_logic::filters::CheckoutAttributes::of_tree(handle->get(), tree->get());
    // Out of a folder and back, into one below and out again, the top between.
    const std::vector<std::string> order{"a/x.txt", "b/q.txt", "a/x.txt", "a/b/y.bin", "a/b/c/z.txt",
                                         "a/x.txt", "top.txt", "c/d/r.txt", "a/b/y.bin", "b/q.txt"};
    for (const std::string& path : order) {
        SCOPED_TRACE(path);
        const bool git_sets_any = !repo.git({"check-attr", "-a", "--", path}).empty();
        const bool beyond_every_file = !path.starts_with("a/");
        const bool ours = attributes.may_set_attributes(path);
        if (git_sets_any) EXPECT_TRUE(ours);
        EXPECT_EQ(ours, !beyond_every_file);
    }
}
