#include "git_logic/worktree/workspace_dirty.hpp"

#include <chrono>

#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

using repository::IndexHandle;

}  // namespace

Result<bool> is_workspace_dirty(git_repository* repository) {
    write_ops_logger().info("[Profile] is_workspace_dirty");
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return repository::format_duration_debug(std::chrono::steady_clock::now() - start);
    };

    repository::TreeHandle tree = repository::head_tree_or_none(repository);
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    IndexHandle index(raw_index);

    git_diff* raw_staged = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw_staged, repository, tree.get(), index.get(), nullptr); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::DiffHandle staged(raw_staged);
    if (git_diff_num_deltas(staged.get()) > 0) {
        write_ops_logger().info("[Profile] Dirty check: is_dirty=true, duration={}", elapsed());
        return true;
    }

    // The index holds HEAD's tree, so the working tree against HEAD is the working tree against
    // the index: the status scan tells it, with git's ignore rules and attributes (no in-tree
    // ".gitignore" or ".gitattributes" read through a link) and without looking at the files of
    // skip-worktree entries.
    status::WorkingTreeStatusOptions options;
    options.stop_at_first_change = true;
    // The clean filters run through the caller's registry (the operation's), with its cancel.
    options.filter_processes = filters::FilterProcesses::of_handle(repository);
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) return false;
    auto changes = status::compute_working_tree_status(workdir, options);
    if (!changes) return std::unexpected(std::move(changes.error()));
    const bool dirty = !changes->empty();
    write_ops_logger().info("[Profile] Dirty check: is_dirty={}, duration={}", dirty, elapsed());
    return dirty;
}

}  // namespace git_logic::worktree
