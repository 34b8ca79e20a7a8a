#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/worktree_path.hpp"
#include "git_logic/write_ops/discard.hpp"
#include "git_logic/write_ops/index_lock.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {
namespace {

using shared_contracts::BackendError;
using shared_contracts::Result;

// Removes the path below the working directory. A path that lies beyond a symbolic link is not
// in the working tree at all: it is left alone, and nothing outside the tree is touched.
Result<void> remove_from_workdir(int root, const std::string& path) {
    if (read_ops::is_beyond_symlink(root, path)) {
        write_ops_logger().warn("Skipping '{}': it is not reached through directories of the working tree", path);
        return {};
    }
    const auto st = read_ops::lstat_beneath(root, path);
    if (!st) return {};
    const int err = read_ops::remove_beneath(root, path);
    if (err == 0) return {};
    const std::error_code ec(err, std::generic_category());
    if (S_ISDIR(st->st_mode))
        return shared_contracts::map_io_error_with_context(ec, fmt::format("Failed to remove directory '{}'", path));
    return shared_contracts::map_io_error_with_context(ec, fmt::format("Failed to remove file '{}'", path));
}

}  // namespace

Result<void> discard_on_unborn_branch(git_repository* repository, std::span<const std::string> paths) {
    write_ops_logger().info("Unborn branch detected - deleting {} files from working directory", paths.size());
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    // As git: the index lock is ours before the first file goes, and held until the index
    // describes what was removed.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    for (const std::string& path : paths) {
        if (auto removed = remove_from_workdir(root->get(), path); !removed) return removed;
    }

    git_index* const index = lock->index();
    for (const std::string& path : paths) {
        if (git_index_remove_bypath(index, path.c_str()) < 0) git_error_clear();
        // A directory path takes the entries below it along.
        if (git_index_remove_directory(index, path.c_str(), 0) < 0) git_error_clear();
    }
    if (auto staged = lock->stage(); !staged) return staged;
    if (auto installed = lock->install(); !installed) return installed;
    write_ops_logger().info("Discarded {} paths (unborn branch)", paths.size());
    return {};
}

}  // namespace git_logic::write_ops
