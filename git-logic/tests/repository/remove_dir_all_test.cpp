/*
 * Checks that removing a folder tree deletes a symlink inside it without touching the folder it
 * points to.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "git_logic/repository/remove_dir_all.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
using git_logic::repository::remove_dir_all;

TEST(RemoveDirAll, RemovesTheTreeButNeverFollowsLinks) {
    test_support::TempDir root;
    const auto outside = root.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    const auto clone = root.path() / "clone";
    fs::create_directories(clone / "a" / "b");
    std::ofstream(clone / "a" / "b" / "f.txt") << "x";
    fs::create_directory_symlink(outside, clone / "a" / "link");

    // A false result means no error. Had the link been followed, keep.txt would be gone and the
    // last check of this group would fail.
    EXPECT_FALSE(remove_dir_all(clone));
    EXPECT_FALSE(fs::exists(clone));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // A folder that is already gone is no error for the clean-up.
    EXPECT_FALSE(remove_dir_all(root.path() / "never-created"));
}
