/*
 * Removes a working-tree entry, and for a folder everything below it, while leaving nested
 * repositories in place. Each step works by name relative to an open folder descriptor, and
 * folders are opened without following links, so the walk stays below its starting folder. Errors
 * travel up as errno values and end the walk at once; entries removed by then stay removed.
 */
#include "folder_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::worktree {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder `dir` (not "." and ".."). 0 or errno.
int list_folder(int dir, std::vector<std::string>& names) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // caller's `dir` stays usable for unlinkat. The two share one read position, which is why
    // `dir` should be freshly opened and listed once.
    UniqueFd listing_fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!listing_fd) return errno;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (listing == nullptr) return errno;
    listing_fd.release();  // the listing's now
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(listing);
    return 0;
}

// Removes everything in the folder but the repositories nested in it; `kept` tells whether one
// was left (the folder then stays too).
int remove_folder_contents(int dir, bool& kept) {
    // The names are collected before anything is removed, so the removals cannot disturb a listing
    // in progress.
    std::vector<std::string> names;
    if (const int err = list_folder(dir, names); err != 0) return err;
    for (const std::string& name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // Unlinking first spares files and links a stat. A folder answers EISDIR on Linux and
        // EPERM under POSIX; only those two lead on to the folder steps.
        if (errno != EISDIR && errno != EPERM) return errno;
        if (is_nested_repository(dir, name.c_str())) {
            kept = true;
            continue;
        }
        const UniqueFd child(::openat(dir, name.c_str(), kFolderFlags));
        if (!child) return errno;
        bool kept_below = false;
        if (const int err = remove_folder_contents(child.get(), kept_below); err != 0) return err;
        // With `a/b/repo` nested, `repo` keeps `b`, and `b` keeps `a`, yet the other files in both
        // are still removed.
        if (kept_below) {
            kept = true;
            continue;
        }
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

}  // namespace

int remove_entry_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    if (is_nested_repository(dir, name)) return 0;
    const UniqueFd child(::openat(dir, name, kFolderFlags));
    if (!child) return errno;
    bool kept = false;
    if (const int err = remove_folder_contents(child.get(), kept); err != 0) return err;
    // Still a success: trying to remove the folder now would only fail with ENOTEMPTY.
    if (kept) return 0;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace git_logic::worktree
