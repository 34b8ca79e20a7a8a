#pragma once
// The cached trees (the TREE extension) of an index that holds exactly one tree, as git writes
// them after a checkout: every folder's tree id and how many entries lie beneath it, so that the
// next look at the index against HEAD (a status, a dirty check, a commit) need not read HEAD's
// trees again.
#include <git2.h>

#include <optional>
#include <string>

namespace git_logic::worktree {

// The TREE extension's data (no signature, no size) of `index` when it holds exactly `tree`:
// one stage-0 entry per blob, link and submodule of the tree, in its order, with the tree's
// modes and ids, none intent-to-add; and each tree object is the one git writes for those
// entries (its canonical bytes hash to its id, no empty folder). Otherwise none, and the index
// goes without cached trees: git then reads the trees the entries make, and never one of ours
// that they do not make.
std::optional<std::string> cached_trees_of(git_repository* repository, git_index* index, const git_tree* tree);

}  // namespace git_logic::worktree
