#pragma once
// A checkout from one tree to another, path by path through the working-tree writer.
#include <git2.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "git_logic/worktree/checkout_progress.hpp"
#include "git_logic/worktree/tree_changes.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "git_logic/worktree/write_cancellation.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// libgit2's safe checkout from `baseline` to `target`, as a dry run: it writes nothing, and fails
// with its own words ("1 conflict prevents checkout") where a write would lose an untracked file
// or a change. With `paths`, only those exact paths are looked at. 0 or libgit2's error code.
int plan_safe_checkout(git_repository* repository, const git_tree* target, const git_tree* baseline,
                       const std::optional<std::vector<std::string>>& paths);

// Which tree of the changes the working tree is brought to.
enum class TreeSide { Old, New };

// Brings every path of `changes` to `side`'s entry: the paths that side lacks are removed first
// (deepest first, with the folders they leave empty), then the others are written in path order.
// With `index`, each path's stage-0 entry follows (removed, or the written file's entry with its
// stat data). The first failure ends it. At the end, every folder written in is checked to still
// stand at its path (else it fails). `old_side_put_back`: the writer's undo puts the changes' old
// side back (a checkout from the old tree), and the plan checked the old side's files stand.
// With `cancel`, it is asked after each file (write_cancellation.hpp): once set, the write fails
// with `write_cancelled()` there, before the folders are verified. Nothing is written when a path
// of either side is one git refuses, checked here unless `paths` says the caller refused them
// already (`refuse_paths_git_refuses` of these changes or of those they were narrowed from).
enum class PathsChecked { Here, ByCaller };
shared_contracts::Result<void> write_tree_side(WorktreeWriter& writer, std::span<const worktree::TreeChange> changes,
                                               TreeSide side, git_index* index, worktree::CheckoutProgressState* progress,
                                               bool old_side_put_back = false, WriteCancellation cancel = nullptr,
                                               PathsChecked paths = PathsChecked::Here);

}  // namespace git_logic::worktree
