#pragma once
// Helpers shared by the commit-writing tests: libgit2 handles on TempRepo folders, commit
// records, twin copies on which git itself performs the same step.
#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_logic/objects/object_readers.hpp"
#include "git_logic/history/cached_commit_record.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"
#include "test_support/temp_repo.hpp"

namespace write_ops_test {

// Sets the modification time of `path` to `time` (nanoseconds included).
inline void set_mtime(const std::filesystem::path& path, const struct timespec& time) {
    const struct timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline struct timespec mtime_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

inline shared_contracts::ObjectId oid(std::string_view hex) {
    auto parsed = shared_contracts::ObjectId::from_hex(hex);
    EXPECT_TRUE(parsed.has_value()) << "not an id: '" << hex << "'";
    return parsed.value_or(shared_contracts::ObjectId{});
}

// libgit2 must not read the user's own configuration.
inline void isolate_libgit2_config() {
    git_logic::repository::ensure_libgit2();
    static const test_support::TempDir empty("stravel-noconfig");
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA})
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
}

inline git_logic::repository::RepositoryHandle open_repo(const std::filesystem::path& path) {
    isolate_libgit2_config();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_logic::objects::open_repository_with_readers(&raw, path.c_str()), 0) << path;
    return git_logic::repository::RepositoryHandle(raw);
}

inline shared_contracts::CachedCommit record(git_repository* repo, std::string_view hex) {
    const auto id = oid(hex);
    const git_oid g = id.to_git_oid();
    git_commit* raw = nullptr;
    EXPECT_EQ(git_commit_lookup(&raw, repo, &g), 0) << hex;
    git_logic::repository::CommitHandle commit(raw);
    return git_logic::history::build_cached_commit(id, commit.get());
}

// A copy of a repository folder on which git performs the reference result.
class Twin {
public:
    explicit Twin(const test_support::TempRepo& source) : dir_("stravel-twin") {
        const auto target = dir_.path() / "repo";
        std::filesystem::copy(source.path(), target, std::filesystem::copy_options::recursive |
                                                         std::filesystem::copy_options::copy_symlinks);
        repo_ = std::make_unique<test_support::TempRepo>(test_support::TempRepo::at(target));
    }
    const test_support::TempRepo& repo() const { return *repo_; }

private:
    test_support::TempDir dir_;
    std::unique_ptr<test_support::TempRepo> repo_;
};

// The process environment with some variables set (a value) or removed (nothing) until the
// end of the scope, then as it was. Only while no other thread of the test reads it.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable git reads an identity from, none of them set.
inline std::vector<std::pair<std::string, std::optional<std::string>>> no_identity_variables() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME",
                             "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "EMAIL"})
        out.emplace_back(name, std::nullopt);
    return out;
}

// Read a buffer at a time: a character at a time costs minutes for the large files some tests
// compare, in the sanitizer build.
inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream out;
    out << f.rdbuf();
    return std::move(out).str();
}

inline std::string file_or_missing(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return "<missing>";
    return file_bytes(p);
}

// Every file of the working tree (outside .git) with its bytes, sorted by path.
inline std::string worktree_listing(const test_support::TempRepo& repo) {
    std::vector<std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(repo.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto rel = std::filesystem::relative(it->path(), repo.path()).string();
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory() && !it->is_symlink()) continue;  // git keeps no folders
        entries.push_back(rel + " = " + file_bytes(it->path()));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries) out += e + "\n";
    return out;
}

// What a user sees of a repository: HEAD, references, index, status and every file.
inline std::string repository_view(const test_support::TempRepo& repo) {
    auto head = repo.git_result({"symbolic-ref", "-q", "HEAD"});
    std::string head_text = head.exit_code == 0 ? head.out : "detached " + repo.git_result({"rev-parse", "HEAD"}).out;
    return "HEAD: " + head_text + "\nrefs:\n" + repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) +
           "\nindex:\n" + repo.git({"ls-files", "-s"}) + "\nstatus:\n" + repo.status_porcelain() + "\nfiles:\n" +
           worktree_listing(repo);
}

// The text an error carries (Generic and Git: without the display prefix).
inline std::string error_text(const shared_contracts::BackendError& e) {
    if (const auto* g = e.get_if<shared_contracts::BackendError::Generic>()) return g->text;
    if (const auto* g = e.get_if<shared_contracts::BackendError::Git>()) return g->text;
    return e.display();
}

// Refreshes the stat data of a copied index (new inodes and times), as git does before it
// trusts an entry to be up to date.
inline void refresh_index(const test_support::TempRepo& repo) { repo.git_result({"status", "--porcelain"}); }

}  // namespace write_ops_test
