#include "git_logic/worktree/workspace_dirty.hpp"

#include <chrono>

#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/index_refresh.hpp"
#include "git_logic/worktree/skip_worktree.hpp"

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
        write_ops_logger().info("[Profile] Dirty check (diff-based): is_dirty=true, duration={}", elapsed());
        return true;
    }

    // As git refreshes the index before it compares: files only copied or touched are settled
    // here, each read once, and libgit2's comparison below need not read them again.
    const std::size_t refreshed = worktree::refresh_index_stat_data(repository, index.get());
    if (refreshed > 0) write_ops_logger().info("[Profile] Dirty check: stat data of {} files refreshed", refreshed);

    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED;
    git_diff* raw_unstaged = nullptr;
    if (const int rc = git_diff_index_to_workdir(&raw_unstaged, repository, index.get(), &options); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::DiffHandle unstaged(raw_unstaged);
    // Files of skip-worktree entries are not looked at, as git does not look at them.
    bool dirty = false;
    const std::size_t count = git_diff_num_deltas(unstaged.get());
    for (std::size_t i = 0; i < count && !dirty; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(unstaged.get(), i);
        dirty = delta->status == GIT_DELTA_UNTRACKED || !is_skip_worktree_path(index.get(), delta->old_file.path);
    }
    write_ops_logger().info("[Profile] Dirty check (diff-based): is_dirty={}, duration={}", dirty, elapsed());
    return dirty;
}

}  // namespace git_logic::worktree
