#pragma once
// Repositories built with the real git command line in temporary folders.
// Every commit gets a fixed, increasing author and committer date so that ids are reproducible.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/process.hpp"

namespace test_support {

// A folder under the system temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "stravel");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The environment every git child gets: no system or global configuration, a fixed identity.
ProcessOptions git_options(const std::filesystem::path& cwd);

// Runs `git <args>` in `cwd`; a non-zero exit fails the calling test (ADD_FAILURE) and is returned as is.
ProcessResult git_in(const std::filesystem::path& cwd, const std::vector<std::string>& args, std::string_view stdin_data = {});

struct RepoOptions {
    bool bare = false;
    std::string initial_branch = "main";
};

class TempRepo {
public:
    explicit TempRepo(RepoOptions options = {});
    // Wraps an existing folder (a clone, say); the folder is not removed by this object.
    static TempRepo at(const std::filesystem::path& existing);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path git_dir() const;

    // git with the fixed environment; output trimmed of its final newline.
    std::string git(const std::vector<std::string>& args) const;
    ProcessResult git_result(const std::vector<std::string>& args, std::string_view stdin_data = {}) const;

    void write_file(std::string_view rel, std::string_view content, bool executable = false) const;
    void write_symlink(std::string_view rel, std::string_view target) const;
    std::string read_file(std::string_view rel) const;
    void remove_file(std::string_view rel) const;

    // Stages everything and commits with the next fixed date; returns the new commit id.
    std::string commit_all(std::string_view message) const;
    // Writes one file, stages it and commits.
    std::string commit_file(std::string_view rel, std::string_view content, std::string_view message) const;
    // An empty commit (history shapes without file changes).
    std::string commit_empty(std::string_view message) const;

    void branch(std::string_view name, std::string_view start = "HEAD") const;
    void checkout(std::string_view rev) const;
    // `git merge --no-ff`; returns the merge commit id, or "" when the merge stopped on a conflict.
    std::string merge(std::string_view rev, std::string_view message = "Merge") const;
    std::string rev_parse(std::string_view rev) const;
    std::string head() const { return rev_parse("HEAD"); }

    // Adds `source` (another repository on disk) as a submodule at `rel` and commits.
    std::string add_submodule(const std::filesystem::path& source, std::string_view rel) const;
    // Writes a Git LFS pointer for `content` at `rel` (not committed); returns the pointer text.
    std::string write_lfs_pointer(std::string_view rel, std::string_view content) const;

    // Leaves the working tree in a conflicted merge of `theirs` into the current branch
    // (both sides changed `rel`); returns git's exit code of the merge.
    int make_merge_conflict(std::string_view theirs) const;
    // The usual fixture: `rel` committed as `base` on main, changed to `ours` on main and to
    // `theirs` on a branch "other", then "other" merged into main with a conflict on `rel`.
    int make_file_conflict(std::string_view rel, std::string_view base, std::string_view ours,
                           std::string_view theirs) const;

    // git's own status, porcelain v1 with -z replaced by newlines, untracked files listed one by one.
    std::string status_porcelain() const;

private:
    struct Existing {};
    TempRepo(Existing, std::filesystem::path path);
    std::string next_date() const;

    std::shared_ptr<TempDir> dir_;
    std::filesystem::path path_;
    bool bare_ = false;
    mutable int commit_counter_ = 0;
};

// The fixed identity and the first date the helpers commit with.
inline constexpr std::string_view kTestAuthorName = "Test Author";
inline constexpr std::string_view kTestAuthorEmail = "author@example.com";
inline constexpr long long kTestEpoch = 1700000000;

// SHA-256 of a byte string, lower-case hex (for LFS pointers).
std::string sha256_hex(std::string_view data);

// Every path below `folder`, relative to it, in the order the folder is walked; none when it
// does not exist.
std::vector<std::string> paths_below(const std::filesystem::path& folder);

}  // namespace test_support
