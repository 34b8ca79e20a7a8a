#include "git_logic/worktree/tree_changes.hpp"

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"

namespace git_logic::worktree {

shared_contracts::Result<std::vector<TreeChange>> tree_changes(git_repository* repository, const git_tree* old_tree,
                                                               const git_tree* new_tree) {
    git_diff* raw_diff = nullptr;
    if (const int rc = git_diff_tree_to_tree(&raw_diff, repository, const_cast<git_tree*>(old_tree),
                                             const_cast<git_tree*>(new_tree), nullptr);
        rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to compare the two trees"));
    repository::DiffHandle diff(raw_diff);
    std::vector<TreeChange> changes;
    const std::size_t count = git_diff_num_deltas(diff.get());
    changes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
        changes.push_back(TreeChange{path, delta->status == GIT_DELTA_ADDED, delta->status == GIT_DELTA_DELETED,
                                     delta->old_file.id, delta->old_file.mode, delta->new_file.id,
                                     delta->new_file.mode});
    }
    return changes;
}

shared_contracts::Result<std::vector<TreeChange>> checked_tree_changes(git_repository* repository,
                                                                       const git_tree* old_tree,
                                                                       const git_tree* new_tree) {
    auto changes = tree_changes(repository, old_tree, new_tree);
    if (!changes) return changes;
    if (auto names = refuse_paths_git_refuses(*changes); !names) return std::unexpected(std::move(names.error()));
    return changes;
}

}  // namespace git_logic::worktree
