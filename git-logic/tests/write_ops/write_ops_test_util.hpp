/*
 * Opens repositories through libgit2 with the outer configuration shut out, turns hex ids into
 * commit records, and copies a repository so that git can do the same step beside the code under
 * test. The helpers report trouble with EXPECT, so a failure marks the test but still returns a
 * value. Handles own the raw libgit2 pointers and release them at the end of their scope.
 */
#pragma once
// Helpers shared by the commit-writing tests: libgit2 handles on TempRepo folders, commit
// records, twin copies on which git itself performs the same step.
#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "git_logic/libgit2_runtime.hpp"
#include "git_logic/read_ops/cached_commit_record.hpp"
#include "git_logic/read_ops/git_handles.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"
#include "test_support/temp_repo.hpp"

namespace write_ops_test {

// A bad id fails the test and then yields a default ObjectId, because ASSERT cannot be used in a
// function that returns a value.
inline shared_contracts::ObjectId oid(std::string_view hex) {
    auto parsed = shared_contracts::ObjectId::from_hex(hex);
    EXPECT_TRUE(parsed.has_value()) << "not an id: '" << hex << "'";
    return parsed.value_or(shared_contracts::ObjectId{});
}

// libgit2 must not read the user's own configuration.
inline void isolate_libgit2_config() {
    // libgit2 has to be initialised before its options can be set.
    git_logic::ensure_libgit2();
    // Static, so the empty folder lasts as long as the search paths that point to it. The
    // repository's own configuration is not among the levels below and is still read.
    static const test_support::TempDir empty("stravel-noconfig");
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA})
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
}

// The search paths are set before the open, so the repository never loads the user's settings. The
// returned handle owns the repository.
inline git_logic::read_ops::RepositoryHandle open_repo(const std::filesystem::path& path) {
    isolate_libgit2_config();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, path.c_str()), 0) << path;
    return git_logic::read_ops::RepositoryHandle(raw);
}

// The record is built while the handle still holds the commit, which is released on return.
inline shared_contracts::CachedCommit record(git_repository* repo, std::string_view hex) {
    const auto id = oid(hex);
    const git_oid g = id.to_git_oid();
    git_commit* raw = nullptr;
    EXPECT_EQ(git_commit_lookup(&raw, repo, &g), 0) << hex;
    git_logic::read_ops::CommitHandle commit(raw);
    return git_logic::read_ops::build_cached_commit(id, commit.get());
}

// A copy of a repository folder on which git performs the reference result.
class Twin {
public:
    // The copy takes in .git, so both start from the same history and index. Links are copied as
    // links, as following them would turn them into plain files.
    explicit Twin(const test_support::TempRepo& source) : dir_("stravel-twin") {
        const auto target = dir_.path() / "repo";
        std::filesystem::copy(source.path(), target, std::filesystem::copy_options::recursive |
                                                         std::filesystem::copy_options::copy_symlinks);
        repo_ = std::make_unique<test_support::TempRepo>(test_support::TempRepo::at(target));
    }
    const test_support::TempRepo& repo() const { return *repo_; }

private:
    // Declared before repo_ and so destroyed after it: the folder outlives the repository object
    // that works in it.
    test_support::TempDir dir_;
    // A pointer because the repository can be opened only once the constructor has made the copy.
    std::unique_ptr<test_support::TempRepo> repo_;
};

// Binary mode and stream buffer iterators keep every byte, blanks and line ends included. A file
// that cannot be opened gives an empty string, the same as an empty file.
inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace write_ops_test
