#pragma once
// Whether a folder of the working tree is a repository of its own, by git's rule (what
// `git status` lists as one entry and never enters): its ".git" is a Git directory, or a file
// "gitdir: <path>" naming one (a relative path starts from the folder). A Git directory has a
// valid HEAD (a symbolic link into refs/, "ref: refs/...", or an object id) and the folders
// objects and refs, in the common directory when a "commondir" file names one. A ".git" that
// is neither (a file naming a folder that is gone, a folder without HEAD) leaves the folder an
// ordinary one. So is a folder holding a repository when this repository's index tracks files
// below it: git enters it, lists its untracked files and writes its tracked ones.
#include <git2/types.h>

#include <functional>
#include <string_view>

namespace git_logic::worktree {

// `name` is relative to the open folder `dir` (or absolute); links are followed, as git follows them.
bool is_nested_repository(int dir, const char* name);

// Gives the index a decision is made from, opened when first asked; nullptr when there is none
// (it then tracks nothing).
using IndexSource = std::function<git_index*()>;

// The rule in full: the folder open as `folder_fd` (`folder` is its path in the working tree) is
// a nested repository, listed as one entry, never entered and never written into, when it holds
// a repository (is_nested_repository) and the index tracks no file below it. The index is asked
// for only when the folder holds a repository.
bool is_untracked_nested_repository(int folder_fd, std::string_view folder, const IndexSource& index);

}  // namespace git_logic::worktree
