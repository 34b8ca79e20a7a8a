/*
 * Builds throwaway git repositories for tests by running the git program with a controlled
 * environment. TempDir owns the folder and removes it; TempRepo puts a working tree or bare
 * repository inside and offers commits, branches, merges and conflicts on top of git_result.
 * Commit dates come from a counter rather than the clock, so the same steps give the same commit
 * ids. A failing command normally marks the running test as failed without stopping it, except
 * where the caller expects failure.
 */
#include "test_support/temp_repo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {
namespace {

std::string trim_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in the string itself, so templ holds the real name afterwards.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolve symlinked temp roots so paths compare equal to what libraries report.
    path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Read-only pack files and the like must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows symlinks, so links are skipped to leave targets outside the
        // folder alone.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// An emptied path makes the source's destructor return early; otherwise it would delete the folder
// the new object owns.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ProcessOptions git_options(const fs::path& cwd) {
    ProcessOptions o;
    o.cwd = cwd;
    // Shuts out system and user configuration, so results do not depend on the machine. Git fails
    // instead of asking for credentials, takes "true" as an editor that accepts messages
    // unchanged, and prints untranslated messages.
    o.env = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_AUTHOR_NAME", std::string(kTestAuthorName)},
        {"GIT_AUTHOR_EMAIL", std::string(kTestAuthorEmail)},
        {"GIT_COMMITTER_NAME", std::string(kTestAuthorName)},
        {"GIT_COMMITTER_EMAIL", std::string(kTestAuthorEmail)},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_EDITOR", "true"},
        {"LC_ALL", "C"},
    };
    return o;
}

// Sets no dates, so a commit made this way carries the current time, unlike one made through
// TempRepo. The result is returned even after a failure has been recorded.
ProcessResult git_in(const fs::path& cwd, const std::vector<std::string>& args, std::string_view stdin_data) {
    auto options = git_options(cwd);
    options.stdin_data = std::string(stdin_data);
    // Git refuses local paths as submodule sources by default, hence protocol.file.allow. Unquoted
    // paths and a fixed diff algorithm keep the output comparable.
    std::vector<std::string> argv{"git", "-c", "core.quotePath=false", "-c", "diff.algorithm=myers",
                                  "-c", "protocol.file.allow=always", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, options);
    if (r.exit_code != 0) ADD_FAILURE() << "git " << join(args) << " failed (" << r.exit_code << "): " << r.err;
    return r;
}

// dir_ is shared, so copies of a TempRepo use one folder, which goes away with the last of them.
TempRepo::TempRepo(RepoOptions options) : dir_(std::make_shared<TempDir>("stravel-repo")), bare_(options.bare) {
    // One folder below its own temporary folder: a removal that escapes the working tree (the
    // fault such tests look for) reaches only this test's folder, never the shared temporary one.
    path_ = dir_->path() / "repo";
    fs::create_directory(path_);
    std::vector<std::string> args{"init", "-q", "-b", options.initial_branch};
    if (options.bare) args.push_back("--bare");
    args.push_back(path_.string());
    git_in(path_, args);
    if (!bare_) {
        // The identity in git_options reaches only git children; code that opens the repository by
        // itself finds it in this configuration.
        git({"config", "user.name", std::string(kTestAuthorName)});
        git({"config", "user.email", std::string(kTestAuthorEmail)});
    }
}

// Leaves dir_ empty, so an existing repository is not deleted with this object.
TempRepo::TempRepo(Existing, fs::path path) : path_(std::move(path)) {}

TempRepo TempRepo::at(const fs::path& existing) { return TempRepo(Existing{}, fs::canonical(existing)); }

fs::path TempRepo::git_dir() const { return bare_ ? path_ : path_ / ".git"; }

std::string TempRepo::next_date() const {
    // One minute per commit: a counter of 3 gives kTestEpoch + 180 seconds, in UTC. Commits within
    // the same second would have no certain order by date.
    return std::to_string(kTestEpoch + 60LL * commit_counter_) + " +0000";
}

// Leaves the exit code to the caller, for commands that are allowed to fail; git() is the variant
// that records a failure.
ProcessResult TempRepo::git_result(const std::vector<std::string>& args, std::string_view stdin_data) const {
    auto options = git_options(path_);
    options.stdin_data = std::string(stdin_data);
    options.env["GIT_AUTHOR_DATE"] = next_date();
    options.env["GIT_COMMITTER_DATE"] = next_date();
    std::vector<std::string> argv{"git", "-c", "core.quotePath=false", "-c", "diff.algorithm=myers",
                                  "-c", "protocol.file.allow=always"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

std::string TempRepo::git(const std::vector<std::string>& args) const {
    auto r = git_result(args);
    if (r.exit_code != 0) ADD_FAILURE() << "git " << join(args) << " failed (" << r.exit_code << "): " << r.err;
    return trim_newline(r.out);
}

void TempRepo::write_file(std::string_view rel, std::string_view content, bool executable) const {
    fs::path p = path_ / fs::path(std::string(rel));
    fs::create_directories(p.parent_path());
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    if (executable) perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // Replaces all permission bits, giving 0644 or 0755 whatever the umask, so rewriting an
    // executable file without the flag makes it non-executable.
    fs::permissions(p, perms, fs::perm_options::replace);
}

void TempRepo::write_symlink(std::string_view rel, std::string_view target) const {
    fs::path p = path_ / fs::path(std::string(rel));
    fs::create_directories(p.parent_path());
    std::error_code ec;
    // create_symlink fails on an existing path. An error here is ignored, since a path that is
    // still in the way makes the next call throw.
    fs::remove(p, ec);
    fs::create_symlink(fs::path(std::string(target)), p);
}

std::string TempRepo::read_file(std::string_view rel) const {
    std::ifstream f(path_ / fs::path(std::string(rel)), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Also removes whole folders, and a missing path is no error.
void TempRepo::remove_file(std::string_view rel) const { fs::remove_all(path_ / fs::path(std::string(rel))); }

std::string TempRepo::commit_all(std::string_view message) const {
    // Raised before git runs, so that this commit gets a later date than the previous one.
    ++commit_counter_;
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return head();
}

// Commits the whole index, so anything staged earlier goes in too. Without --allow-empty, writing
// content that changes nothing records a test failure.
std::string TempRepo::commit_file(std::string_view rel, std::string_view content, std::string_view message) const {
    write_file(rel, content);
    ++commit_counter_;
    git({"add", "--", std::string(rel)});
    git({"commit", "-q", "-m", std::string(message)});
    return head();
}

std::string TempRepo::commit_empty(std::string_view message) const {
    ++commit_counter_;
    git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return head();
}

void TempRepo::branch(std::string_view name, std::string_view start) const {
    git({"branch", std::string(name), std::string(start)});
}

void TempRepo::checkout(std::string_view rev) const { git({"checkout", "-q", std::string(rev)}); }

std::string TempRepo::merge(std::string_view rev, std::string_view message) const {
    ++commit_counter_;
    auto r = git_result({"merge", "-q", "--no-ff", "-m", std::string(message), std::string(rev)});
    // A conflict is an expected outcome: it gives an empty string, records no failure and leaves
    // the merge in progress.
    if (r.exit_code != 0) return "";
    return head();
}

// An unknown revision records a test failure and gives an empty string.
std::string TempRepo::rev_parse(std::string_view rev) const { return git({"rev-parse", "--verify", "-q", std::string(rev)}); }

std::string TempRepo::add_submodule(const fs::path& source, std::string_view rel) const {
    git({"submodule", "add", "-q", source.string(), std::string(rel)});
    return commit_all("Add submodule " + std::string(rel));
}

std::vector<std::string> paths_below(const fs::path& folder) {
    std::vector<std::string> names;
    // Iterating a missing folder would throw, so it counts as empty. The names come in no fixed
    // order and include folders.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
    return names;
}

std::string sha256_hex(std::string_view data) {
    ProcessOptions o;
    o.stdin_data = std::string(data);
    auto r = run_process({"sha256sum"}, o);
    // sha256sum prints 64 hex digits and then the file name, which is cut off here.
    return r.out.substr(0, 64);
}

// Writes only the pointer; the content itself is hashed and measured but not stored. "abc" gives a
// pointer with size 3.
std::string TempRepo::write_lfs_pointer(std::string_view rel, std::string_view content) const {
    std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha256_hex(content) +
                          "\nsize " + std::to_string(content.size()) + "\n";
    write_file(rel, pointer);
    return pointer;
}

int TempRepo::make_merge_conflict(std::string_view theirs) const {
    ++commit_counter_;
    return git_result({"merge", "-q", "--no-ff", "-m", "Merge", std::string(theirs)}).exit_code;
}

// Commits base on main, then ours there and theirs on "other", and merges from main, where the
// unfinished merge is left. The repository's branch must be called main, ours and theirs must each
// differ from base, and their changes must overlap for the result to be nonzero.
int TempRepo::make_file_conflict(std::string_view rel, std::string_view base, std::string_view ours,
                                 std::string_view theirs) const {
    commit_file(rel, base, "base");
    branch("other");
    commit_file(rel, ours, "ours");
    checkout("other");
    commit_file(rel, theirs, "theirs");
    checkout("main");
    return make_merge_conflict("other");
}

std::string TempRepo::status_porcelain() const {
    auto out = git({"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    for (auto& c : out) if (c == '\0') c = '\n';
    return out;
}

}  // namespace test_support
