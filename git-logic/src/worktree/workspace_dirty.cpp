#include "git_logic/worktree/workspace_dirty.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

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

Result<bool> is_workspace_dirty(git_repository* repository, const std::function<void()>& meanwhile) {
    write_ops_logger().info("[Profile] is_workspace_dirty");
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return repository::format_duration_debug(std::chrono::steady_clock::now() - start);
    };

    const char* workdir = git_repository_workdir(repository);
    // The working tree against HEAD is the working tree against the index once the index holds
    // HEAD's tree. HEAD's tree is compared with the index, and `meanwhile` run after it, on a
    // thread of their own with the caller's handle, which nothing else uses until they end; this
    // thread scans the working tree on a handle of its own, as it did alone: with git's ignore
    // rules and attributes (no in-tree ".gitignore" or ".gitattributes" read through a link) and
    // without looking at the files of skip-worktree entries. Dirty when either differs.
    // The clean filters run through the caller's registry (the operation's), with its cancel.
    filters::FilterProcesses* filter_processes =
        workdir != nullptr ? filters::FilterProcesses::of_handle(repository) : nullptr;
    auto staged = std::async(std::launch::async, [repository, &meanwhile]() -> Result<bool> {
        repository::TreeHandle tree = repository::head_tree_or_none(repository);
        git_index* raw_index = nullptr;
        if (const int rc = git_repository_index(&raw_index, repository); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        IndexHandle index(raw_index);
        git_diff* raw_staged = nullptr;
        if (const int rc = git_diff_tree_to_index(&raw_staged, repository, tree.get(), index.get(), nullptr); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        repository::DiffHandle diff(raw_staged);
        const bool staged_changes = git_diff_num_deltas(diff.get()) > 0;
        if (!staged_changes && meanwhile) meanwhile();
        return staged_changes;
    });
    if (workdir == nullptr) return staged.get();
    status::WorkingTreeStatusOptions options;
    options.stop_at_first_change = true;
    options.filter_processes = filter_processes;
    auto changes = status::compute_working_tree_status(workdir, options);
    auto staged_changes = staged.get();
    if (!staged_changes) return std::unexpected(std::move(staged_changes.error()));
    if (*staged_changes) {
        write_ops_logger().info("[Profile] Dirty check: is_dirty=true, duration={}", elapsed());
        return true;
    }
    if (!changes) return std::unexpected(std::move(changes.error()));
    const bool dirty = !changes->empty();
    write_ops_logger().info("[Profile] Dirty check: is_dirty={}, duration={}", dirty, elapsed());
    return dirty;
}

}  // namespace git_logic::worktree
