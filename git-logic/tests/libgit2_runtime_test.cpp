#include <git2.h>
#include <gtest/gtest.h>

#include "git_logic/libgit2_runtime.hpp"
#include "test_support/temp_repo.hpp"

TEST(Libgit2Runtime, OpensRepositoryBuiltByGit) {
    git_logic::ensure_libgit2();
    test_support::TempRepo repo;
    auto head = repo.commit_file("a.txt", "x\n", "one");
    git_repository* r = nullptr;
    ASSERT_EQ(git_repository_open_ext(&r, repo.path().c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), 0);
    git_oid oid;
    ASSERT_EQ(git_reference_name_to_id(&oid, r, "HEAD"), 0);
    EXPECT_EQ(std::string(git_oid_tostr_s(&oid)), head);
    git_repository_free(r);
}
