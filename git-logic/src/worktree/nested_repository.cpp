/*
 * Tells from the disk whether a folder is the top of another Git repository, and whether the index
 * in use tracks nothing below it. A .git entry is either the repository directory itself or a
 * small file naming one, and both lead to the same check of HEAD, objects and refs. Relative names
 * resolve against the directory descriptor passed in, not the process's working directory. A file
 * that cannot be opened or read counts as no repository.
 */
#include "git_logic/worktree/nested_repository.hpp"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::worktree {
namespace {

// The whole of a small file below `dir`; nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> read_small_file(int dir, const char* name, std::size_t limit) {
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so the buffer may briefly pass the limit; content of exactly
        // `limit` bytes is still returned.
        if (content.size() > limit) return std::nullopt;
    }
}

// Looks at the first 40 characters only, so an id followed by a newline passes.
bool is_hex_id(std::string_view text) {
    if (text.size() < 40) return false;
    for (std::size_t i = 0; i < 40; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// git's test of a HEAD file (validate_headref).
bool valid_head(int gitdir) {
    struct stat st {};
    if (::fstatat(gitdir, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // A linked HEAD is judged by the text of the link, never followed, so a branch that does not
    // exist yet still counts. readlinkat adds no terminator, hence the explicit length.
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlinkat(gitdir, "HEAD", target, sizeof target);
        return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("refs/");
    }
    auto content = read_small_file(gitdir, "HEAD", 1 << 20);
    if (!content) return false;
    std::string_view text(*content);
    if (text.starts_with("ref:")) {
        text.remove_prefix(4);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        return text.starts_with("refs/");
    }
    return is_hex_id(text);
}

bool searchable_folder(int dir, const char* name) { return ::faccessat(dir, name, X_OK, 0) == 0; }

// git's test of a Git directory (is_git_directory), for the folder `path` below `dir`.
bool is_git_directory(int dir, const std::string& path) {
    const UniqueFd gitdir(::openat(dir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!gitdir || !valid_head(gitdir.get())) return false;
    int common = gitdir.get();
    // Declared outside the block so that the descriptor `common` borrows stays open until the last
    // two checks.
    UniqueFd common_owned;
    struct stat st {};
    if (::fstatat(gitdir.get(), "commondir", &st, 0) == 0) {
        auto named = read_small_file(gitdir.get(), "commondir", 1 << 20);
        if (!named) return false;
        while (!named->empty() && named->back() == '\n') named->pop_back();
        // A relative name starts at the Git directory: "../.." in /r/.git/worktrees/w opens
        // /r/.git. An absolute one ignores the descriptor.
        common_owned = UniqueFd(::openat(gitdir.get(), named->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!common_owned) return false;
        common = common_owned.get();
    }
    return searchable_folder(common, "objects") && searchable_folder(common, "refs");
}

}  // namespace

bool is_nested_repository(int dir, const char* name) {
    const std::string folder(name);
    const std::string dotgit = folder + "/.git";
    struct stat st {};
    if (::fstatat(dir, dotgit.c_str(), &st, 0) != 0) return false;
    if (S_ISDIR(st.st_mode)) return is_git_directory(dir, dotgit);
    if (!S_ISREG(st.st_mode)) return false;
    // A ".git" file: "gitdir: <path>", its line end dropped (read_gitfile_gently).
    auto content = read_small_file(dir, dotgit.c_str(), 1 << 20);
    if (!content || !content->starts_with("gitdir: ")) return false;
    std::string target = content->substr(8);
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
    if (target.empty()) return false;
    // A relative target starts at the folder holding the .git file: "../.git/modules/sub" in "sub"
    // becomes "sub/../.git/modules/sub".
    if (target.front() != '/') target = folder + "/" + target;
    return is_git_directory(dir, target);
}

bool is_untracked_nested_repository(int folder_fd, std::string_view folder, const IndexSource& index) {
    // The descriptor is the folder itself, hence "."; `folder` serves only the index search.
    if (!is_nested_repository(folder_fd, ".")) return false;
    git_index* decide_from = index ? index() : nullptr;
    if (decide_from == nullptr) return true;
    std::size_t at = 0;
    // The added slash keeps "lib" from matching an entry such as "lib2/x". Zero means a tracked
    // file was found below the folder.
    if (git_index_find_prefix(&at, decide_from, (std::string(folder) + "/").c_str()) == 0) return false;
    git_error_clear();
    return true;
}

}  // namespace git_logic::worktree
