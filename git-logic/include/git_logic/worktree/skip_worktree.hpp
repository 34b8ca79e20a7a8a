#pragma once
// Index entries marked skip-worktree (a sparse checkout): git neither reads nor writes their
// working-tree files, so their absence is no change and a checkout leaves them unwritten.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/worktree/tree_changes.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

bool is_skip_worktree(const git_index_entry& entry);

// Whether the stage-0 entry of `path` is marked skip-worktree.
bool is_skip_worktree_path(git_index* index, const char* path);

// The cone of a cone-mode sparse checkout, read from `info/sparse-checkout` (lines "/*",
// "!/*/", "/dir/" and "!/dir/*/"): files at the top, files directly in a parent folder ("/dir/"
// followed by "!/dir/*/") and everything below a recursive folder ("/dir/" alone).
struct SparseCone {
    std::vector<std::string> recursive;  // "dir/" forms
    std::vector<std::string> parents;
    bool contains(std::string_view path) const;
};

// Nothing when the file is missing or is not in cone form.
std::optional<SparseCone> read_sparse_cone(git_repository* repository);

// The paths that differ between two trees, split by the index's skip-worktree marks; a path new
// to the index goes with the sparse cone (outside it: skipped, and marked, as git marks it).
struct SparseCheckoutPaths {
    std::vector<std::string> written;  // sorted
    std::vector<std::string> skipped;
};

// Nothing when the index has no skip-worktree entry (the whole tree is checked out).
shared_contracts::Result<std::optional<SparseCheckoutPaths>> sparse_checkout_paths(git_repository* repository,
                                                                                   git_index* index,
                                                                                   const git_tree* old_tree,
                                                                                   const git_tree* new_tree);

// Gives each skipped path the entry `new_tree` has (keeping or setting its skip-worktree mark),
// or removes it when the tree has none. Nothing is written to the working tree.
shared_contracts::Result<void> take_skipped_entries(git_index* index, const git_tree* new_tree,
                                                    const std::vector<std::string>& skipped);

}  // namespace git_logic::worktree
