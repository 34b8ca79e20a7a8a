#pragma once
// The three-way merge of trees that every replay (cherry-pick, reorder, split, reword) runs, in
// memory and for a conflict put on disk, with libgit2's rename detection brought to git's
// results where they differ:
// - an empty file is never taken for a rename (libgit2 pairs identical blobs, empty ones too,
//   so a change to a deleted empty file would land in an unrelated new empty file);
// - a file whose content changed on one side and only its mode on the other takes both, binary
//   or not (libgit2 cannot merge a binary file and leaves a conflict).
#include <git2.h>

#include <string_view>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::sequencer {

// The merged index of `ours` and `theirs` from `ancestor` (null: the empty tree), renames found.
// A failure of the merge itself is reported under `context`.
shared_contracts::Result<repository::IndexHandle> merge_trees_for_replay(git_repository* repository,
                                                                        const git_tree* ancestor, const git_tree* ours,
                                                                        const git_tree* theirs,
                                                                        std::string_view context);

}  // namespace git_logic::sequencer
