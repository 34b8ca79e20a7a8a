/*
 * Finds out what a tree entry needs to know about a working tree file: its blob, its mode and
 * whether its filter attribute is "lfs". Blob creation turns down missing paths, directories and
 * special files before libgit2 reads the content. The mode comes from lstat, adjusted by the entry
 * the path has in a base tree and by core.symlinks and core.filemode. Lookups that may simply find
 * nothing clear libgit2's error and fall back, while failures the caller has to see come back as
 * Result errors.
 */
#include "git_logic/write_ops/tree_from_intents_workdir.hpp"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/worktree_file.hpp"
#include "git_logic/write_ops/tree_from_intents_tree.hpp"

namespace git_logic::write_ops {
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// Gives nullopt both without a base tree and when the path cannot be found in it, so callers treat
// the two alike. The path is copied because libgit2 wants a terminated string, which a string_view
// does not promise.
std::optional<std::uint32_t> base_mode(const git_tree* base_tree, std::string_view path) {
    if (base_tree == nullptr) return std::nullopt;
    const std::string path_text(path);
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, base_tree, path_text.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    read_ops::TreeEntryHandle entry(raw);
    return static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
}

// The fallback stands for a key that is not set as well as for a value that cannot be read as a
// boolean.
bool config_flag(git_repository* repository, const char* name, bool fallback) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return fallback;
    }
    read_ops::ConfigHandle config(raw);
    int value = 0;
    if (git_config_get_bool(&value, config.get(), name) < 0) {
        git_error_clear();
        return fallback;
    }
    return value != 0;
}

// git's rule for the mode of a file it adds, given the entry it replaces (if any).
std::uint32_t mode_from_stat(git_repository* repository, const struct stat& st, std::optional<std::uint32_t> previous) {
    if (S_ISLNK(st.st_mode)) return kModeSymlink;
    if (!S_ISREG(st.st_mode)) return previous.value_or(kModeRegular);
    // With core.symlinks off a link is checked out as a plain file holding its target, so a
    // regular file over a link entry still means a link.
    if (previous == kModeSymlink && !config_flag(repository, "core.symlinks", true)) return kModeSymlink;
    if (!config_flag(repository, "core.filemode", true)) {
        // An empty optional equals neither constant, so the dereference is reached only with a
        // value. The file's own execute bit is not consulted here, as core.filemode=false says it
        // means nothing.
        if (previous == kModeRegular || previous == kModeExecutable) return *previous;
        return kModeRegular;
    }
    // Only the owner's bit counts: 0755 gives executable, 0655 gives regular although group and
    // others may execute.
    return (st.st_mode & S_IXUSR) != 0 ? kModeExecutable : kModeRegular;
}

}  // namespace

Result<ObjectId> create_blob_from_workdir_file(git_repository* repository, const std::filesystem::path& workdir,
                                               std::string_view path) {
    const std::filesystem::path full = workdir / std::string(path);
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link counts as existing and a link to a
    // folder is not taken for a directory.
    const auto status = std::filesystem::symlink_status(full, ec);
    if (ec || !std::filesystem::exists(status)) {
        return std::unexpected(
            BackendError::generic(fmt::format("File '{}' does not exist in working directory for staging", path)));
    }
    if (std::filesystem::is_directory(status)) {
        const std::string path_text(path);
        git_submodule* raw = nullptr;
        // The lookup serves only to choose the message; a directory is refused either way.
        if (git_submodule_lookup(&raw, repository, path_text.c_str()) == 0) {
            git_submodule_free(raw);
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot create blob for submodule '{}'. This should be handled as a submodule, not a regular file.", path)));
        }
        git_error_clear();
        return std::unexpected(BackendError::generic(
            fmt::format("'{}' is a directory but not a submodule. Git cannot track empty directories.", path)));
    }
    if (read_ops::worktree_entry_kind(full.string()) == read_ops::WorktreeEntryKind::Special)
        return std::unexpected(read_ops::special_file_error(path));
    const std::string path_text(path);
    git_oid id;
    // From the repository-relative path: libgit2 reads a symbolic link as the link itself
    // (its target text), as git add does; given the absolute path it would resolve the link
    // first and store the target file's content, or fail on a dangling link.
    if (const int rc = git_blob_create_from_workdir(&id, repository, path_text.c_str()); rc < 0) {
        return std::unexpected(
            git_failure(rc, fmt::format("Failed to create blob from working directory file '{}'", path)));
    }
    return ObjectId::from_git_oid(id);
}

Result<std::uint32_t> lookup_file_mode(git_repository* repository, const git_tree* base_tree,
                                       const std::filesystem::path& workdir, std::string_view path) {
    const std::optional<std::uint32_t> previous = base_mode(base_tree, path);
    const std::filesystem::path full = workdir / std::string(path);
    struct stat st {};
    // Any lstat failure, not just a missing file, falls back to the base tree's mode; the error is
    // left for a path found in neither place.
    if (::lstat(full.c_str(), &st) == 0) return mode_from_stat(repository, st, previous);
    if (previous) return *previous;
    return std::unexpected(shared_contracts::BackendError::internal(
        fmt::format("File '{}' not found in HEAD tree or working directory for metadata lookup", path)));
}

Result<std::uint32_t> lookup_base_or_file_mode(git_repository* repository, const git_tree* base_tree,
                                               const std::filesystem::path& workdir, std::string_view path) {
    // Here the base tree wins over the disk: a path stored as executable stays so even if the file
    // has lost its execute bit.
    if (const auto previous = base_mode(base_tree, path)) return *previous;
    return lookup_file_mode(repository, base_tree, workdir, path);
}

bool is_lfs_tracked_path(git_repository* repository, std::string_view path) {
    const std::string path_text(path);
    const char* value = nullptr;
    if (git_attr_get(&value, repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path_text.c_str(), "filter") < 0) {
        git_error_clear();
        return false;
    }
    // An attribute can also be unspecified, set or unset, and then there is no text to compare, so
    // its kind is tested before strcmp.
    return git_attr_value(value) == GIT_ATTR_VALUE_STRING && std::strcmp(value, "lfs") == 0;
}

}  // namespace git_logic::write_ops
