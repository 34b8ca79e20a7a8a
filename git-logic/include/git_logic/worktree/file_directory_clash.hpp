#pragma once
// A three-way merge whose result holds a file at a path that is also a folder of another file:
// libgit2's merge can leave both at stage 0 (when a path sorting between `d` and `d/` changed
// on a side, it never compares the file with the folder), and writing such an index as a tree
// keeps only the folder, losing the file without a word. git stops with a file/directory
// conflict there; so do we.
#include <git2.h>

#include <string>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// Where a conflicted file is put beside the folder, as git does for a merge it checks out:
// `path~ours_label` when ours holds the file, `path~theirs_label` when theirs does.
struct ClashLabels {
    std::string ours_label;
    std::string theirs_label;
};

// Turns every stage-0 entry of `merged` whose path is also a folder of another stage-0 entry, or
// of a side of a conflict (stage 2 or 3), into a conflict: the file goes to the stages of the sides (ancestor, ours, theirs; any tree
// may be null for none) that hold a file there, and the folder's files stay. The conflict stays
// at the file's path, or with `move_aside` moves beside it (so that the index can be checked
// out). True when any clash was found.
shared_contracts::Result<bool> mark_file_directory_clashes(git_index* merged, const git_tree* ancestor,
                                                           const git_tree* ours, const git_tree* theirs,
                                                           const ClashLabels* move_aside = nullptr);

}  // namespace git_logic::worktree
