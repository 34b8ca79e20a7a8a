#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/discard.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;
namespace {

using shared_contracts::BackendError;
using shared_contracts::Result;

}  // namespace

Result<void> discard_on_unborn_branch(git_repository* repository, std::span<const std::string> paths) {
    write_ops_logger().info("Unborn branch detected - deleting {} files from working directory", paths.size());
    auto writer = worktree::WorktreeWriter::open(repository);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // As git: the index lock is ours before the first file goes, and held until the index
    // describes what was removed.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // What goes is kept aside until the index is in: a failure puts it back. A path that lies
    // beyond a symbolic link is not in the working tree at all: it is left alone, and nothing
    // outside the tree is touched.
    writer->record_undo();
    const auto failed = [&](const BackendError& error) {
        return std::unexpected(
            writer->undo_after(error, "The index is unchanged; `git rm -r --cached <path>` finishes the discard"));
    };
    for (const std::string& path : paths) {
        if (auto removed = writer->remove_all(path); !removed) return failed(removed.error());
    }

    git_index* const index = lock->index();
    for (const std::string& path : paths) {
        if (git_index_remove_bypath(index, path.c_str()) < 0) git_error_clear();
        // A directory path takes the entries below it along.
        if (git_index_remove_directory(index, path.c_str(), 0) < 0) git_error_clear();
    }
    if (auto staged = lock->stage(); !staged) return failed(staged.error());
    if (auto installed = lock->install(); !installed) return failed(installed.error());
    writer->drop_undo();
    write_ops_logger().info("Discarded {} paths (unborn branch)", paths.size());
    return {};
}

}  // namespace git_logic::worktree
