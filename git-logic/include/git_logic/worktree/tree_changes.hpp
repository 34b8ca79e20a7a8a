#pragma once
// The paths that differ between two trees: what a checkout from one to the other may write.
#include <git2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

struct TreeChange {
    std::string path;
    bool added = false;    // in the new tree only
    bool removed = false;  // in the old tree only
    // The entries on each side (a mode of 0 where the side has none).
    git_oid old_id{};
    std::uint32_t old_mode = 0;
    git_oid new_id{};
    std::uint32_t new_mode = 0;
};

// In path order; no rename detection (a rename is a removal and an addition). Room for
// `expected_changes` is made at once (the files of the old tree, say, where most may differ).
shared_contracts::Result<std::vector<TreeChange>> tree_changes(git_repository* repository, const git_tree* old_tree,
                                                               const git_tree* new_tree,
                                                               std::size_t expected_changes = 0);

// `tree_changes`, refused as `refuse_paths_git_refuses` refuses a path on either side.
shared_contracts::Result<std::vector<TreeChange>> checked_tree_changes(git_repository* repository,
                                                                       const git_tree* old_tree,
                                                                       const git_tree* new_tree,
                                                                       std::size_t expected_changes = 0);

}  // namespace git_logic::worktree
