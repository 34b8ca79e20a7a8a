/*
 * Reads single files of the working directory for a commit: one part stores a file's content as a
 * blob, the other settles the mode its tree entry gets. Paths are resolved from an opened root
 * folder, and storing content through a symbolic link in a leading folder is refused. The mode
 * comes from the file on disk, the entry in the base tree or both, depending on the repository's
 * settings and on which lookup is called. A separate check tells from the attributes whether a
 * path uses the LFS filter.
 */
#include "git_logic/commits/tree_from_intents_workdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "git_logic/commits/tree_from_intents_tree.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/worktree_file.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::commits {
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// An empty result stands for both a missing base tree and a path not found in it. The lookup error
// is cleared because a file new to the tree is an ordinary case.
std::optional<std::uint32_t> base_mode(const git_tree* base_tree, std::string_view path) {
    if (base_tree == nullptr) return std::nullopt;
    const std::string path_text(path);
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, base_tree, path_text.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    repository::TreeEntryHandle entry(raw);
    return static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
}

// git's rule for the mode of a file it adds, given the entry it replaces (if any).
std::uint32_t mode_from_stat(git_repository* repository, const struct stat& st, std::optional<std::uint32_t> previous) {
    if (S_ISLNK(st.st_mode)) return kModeSymlink;
    // For something that is neither link nor regular file, such as a folder, the disk does not
    // settle the mode, so the old entry's mode stands, or regular if there is none.
    if (!S_ISREG(st.st_mode)) return previous.value_or(kModeRegular);
    // With core.symlinks off, Git checks a link out as a plain file holding the target text. A
    // regular file whose entry was a link therefore stays a link.
    if (previous == kModeSymlink && !config::config_flag(repository, "core.symlinks", true)) return kModeSymlink;
    // With core.filemode off, the execute bit on disk does not count: a regular or executable
    // entry keeps its mode, and anything else becomes regular.
    if (!config::config_flag(repository, "core.filemode", true)) {
        if (previous == kModeRegular || previous == kModeExecutable) return *previous;
        return kModeRegular;
    }
    // Only the owner's execute bit counts: permissions 0755 give executable, 0654 give regular
    // although the group may execute.
    return (st.st_mode & S_IXUSR) != 0 ? kModeExecutable : kModeRegular;
}

// Device and inode reveal a file that was swapped for another, size and times an edit in place.
// The ctime also moves when only metadata such as the permissions changes.
bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

ReadStat read_stat_of(const struct stat& st) {
    ReadStat read;
    read.ctime_seconds = st.st_ctim.tv_sec;
    read.ctime_nanoseconds = st.st_ctim.tv_nsec;
    read.mtime_seconds = st.st_mtim.tv_sec;
    read.mtime_nanoseconds = st.st_mtim.tv_nsec;
    read.dev = st.st_dev;
    read.ino = st.st_ino;
    read.size = static_cast<std::uint64_t>(st.st_size);
    read.uid = st.st_uid;
    read.gid = st.st_gid;
    return read;
}

}  // namespace

BackendError beyond_symlink_error(std::string_view path) {
    return BackendError::generic(fmt::format("pathspec '{}' is beyond a symbolic link", path));
}

// Stores the file at `path` and returns the blob's id. `read` may be null; it is filled only for a
// regular file whose stat was the same before and after the read, and is otherwise left as the
// caller passed it.
Result<ObjectId> create_blob_from_workdir_file(git_repository* repository, const std::filesystem::path& workdir,
                                               std::string_view path, filters::CheckinAttributes& checkin,
                                               std::optional<ReadStat>* read) {
    auto missing = [&] {
        return std::unexpected(
            BackendError::generic(fmt::format("File '{}' does not exist in working directory for staging", path)));
    };
    const worktree::UniqueFd root = worktree::open_folder(workdir.string());
    if (!root) return missing();
    auto parent = worktree::open_path_parent(root.get(), path);
    if (!parent) {
        if (parent.error().stop == worktree::LeadingStop::BeyondLink) return std::unexpected(beyond_symlink_error(path));
        return missing();
    }
    const int dir = parent->dir.get();
    const char* name = parent->leaf.c_str();
    struct stat st {};
    // The link itself is examined and not its target, so a link whose target is missing can still
    // be stored.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return missing();
    const std::string path_text(path);
    if (S_ISDIR(st.st_mode)) {
        // Both outcomes are errors; the submodule lookup only picks the wording. The handle is
        // freed at once because just its existence matters.
        git_submodule* raw = nullptr;
        if (git_submodule_lookup(&raw, repository, path_text.c_str()) == 0) {
            git_submodule_free(raw);
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot create blob for submodule '{}'. This should be handled as a submodule, not a regular file.", path)));
        }
        git_error_clear();
        return std::unexpected(BackendError::generic(
            fmt::format("'{}' is a directory but not a submodule. Git cannot track empty directories.", path)));
    }
    const std::string context = fmt::format("Failed to create blob from working directory file '{}'", path);
    git_oid id;
    if (S_ISLNK(st.st_mode)) {
        // A symbolic link is stored as its target text, as git add does.
        auto target = worktree::read_link_at(dir, name);
        if (!target) return std::unexpected(BackendError::generic(context));
        if (const int rc = git_blob_create_from_buffer(&id, repository, target->data(), target->size()); rc < 0)
            return std::unexpected(git_failure(rc, context));
        return ObjectId::from_git_oid(id);
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(worktree::special_file_error(path));
    // From here on the open descriptor is used, so the stats and the content concern one file even
    // if its name passes to another file meanwhile.
    const worktree::UniqueFd fd = worktree::open_regular_file_at(dir, name);
    if (!fd) return std::unexpected(worktree::special_file_error(path));

    struct stat before {};
    // This stat must come before the store and the second one after it, so that an edit during the
    // read shows up as a difference. A failed stat costs only `*read`, not the blob.
    const bool stated = ::fstat(fd.get(), &before) == 0;
    auto stored = checkin.store(path, fd.get());
    if (!stored) return std::unexpected(std::move(stored.error()));
    struct stat after {};
    if (read != nullptr && stated && ::fstat(fd.get(), &after) == 0 && same_file_state(before, after))
        *read = read_stat_of(before);
    return ObjectId::from_git_oid(*stored);
}

// The file on disk comes first, with the base entry as a hint for settings that distrust the disk.
// If no file is found there, the base mode is returned; having neither is an error.
Result<std::uint32_t> lookup_file_mode(git_repository* repository, const git_tree* base_tree,
                                       const std::filesystem::path& workdir, std::string_view path) {
    const std::optional<std::uint32_t> previous = base_mode(base_tree, path);
    const worktree::UniqueFd root = worktree::open_folder(workdir.string());
    if (root) {
        if (const auto st = worktree::lstat_beneath(root.get(), path)) return mode_from_stat(repository, *st, previous);
    }
    if (previous) return *previous;
    return std::unexpected(shared_contracts::BackendError::internal(
        fmt::format("File '{}' not found in HEAD tree or working directory for metadata lookup", path)));
}

// Here the base entry wins and the disk is asked only for a path new to the base. For a file
// executable in the base and 0644 on disk this gives executable, while lookup_file_mode gives
// regular if core.filemode is on.
Result<std::uint32_t> lookup_base_or_file_mode(git_repository* repository, const git_tree* base_tree,
                                               const std::filesystem::path& workdir, std::string_view path) {
    if (const auto previous = base_mode(base_tree, path)) return *previous;
    return lookup_file_mode(repository, base_tree, workdir, path);
}

bool is_lfs_tracked_path(git_repository* repository, std::string_view path) {
    const std::string path_text(path);
    const char* value = nullptr;
    // Attribute files in the working directory are asked before those in the index. A failed
    // lookup counts as not tracked.
    if (git_attr_get(&value, repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path_text.c_str(), "filter") < 0) {
        git_error_clear();
        return false;
    }
    // An attribute can also be set, unset or unspecified without a text of its own, so its kind is
    // tested before the comparison.
    return git_attr_value(value) == GIT_ATTR_VALUE_STRING && std::strcmp(value, "lfs") == 0;
}

}  // namespace git_logic::commits
