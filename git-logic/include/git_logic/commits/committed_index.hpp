#pragma once
// Bringing the index in line with a commit made from file modification intents: the paths the
// commit touched get exactly the entries of the commit's tree, so content the user did not
// choose (the unselected lines of a file) stays an unstaged change of the working tree.
#include <git2.h>

#include <optional>
#include <span>
#include <string_view>

#include "git_logic/worktree/index_lock.hpp"

#include "git_logic/commits/tree_from_intents_tree.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// Walks the modifications in order and, for each path they name (a rename's old path first),
// puts the entry the tree `committed_tree_id` has at that path into the locked index, or removes
// the path from it when the tree has none. Conflict stages of those paths are resolved (kept as
// resolve-undo data, as git does). An entry whose blob equals the working-tree file keeps that
// file's stat data; any other entry has none, so git compares its content with the working tree
// (a path missing from the working tree, such as a file deleted on disk of which some lines were
// committed, then shows as deleted there, as after `git apply --cached`).
// The result is staged in the lock (`IndexLock::stage`); the index on disk is not changed yet.
//
// Errors: "Failed to remove old path '{}' from index", "Failed to remove '{}' from index",
// "Failed to update index for '{}'" and "Failed to write updated index to disk" with the
// libgit2 text.
shared_contracts::Result<void> stage_index_entries_from_tree(git_repository* repository, worktree::IndexLock& lock,
                                                             const shared_contracts::ObjectId& committed_tree_id,
                                                             std::span<const TreeModification> modifications);

// The same under a lock of its own, installed at once: takes the lock (a held lock fails with
// "Unable to create '<path>': File exists."), stages, installs.
shared_contracts::Result<void> write_index_entries_from_tree(git_repository* repository,
                                                             const shared_contracts::ObjectId& committed_tree_id,
                                                             std::span<const TreeModification> modifications);

// How every commit onto a checked-out branch lands, as `git commit` does it: the caller took the
// index lock before anything else and staged the new index in it; the reference moves by
// compare-and-swap from `expected_target` (its failure is returned, and the lock's drop leaves
// the index as it was); once it has moved, the staged index is installed, and an index that
// cannot be installed is the failure of `index_not_installed` (the commit stands).
shared_contracts::Result<void> land_commit(git_repository* repository, worktree::IndexLock& lock,
                                           std::string_view reference_name,
                                           const shared_contracts::ObjectId& commit_id,
                                           const std::optional<shared_contracts::ObjectId>& expected_target);

}  // namespace git_logic::commits
