#pragma once
// Removal of a folder's entries for the working-tree writer (its only user): links met inside
// are removed and never entered, and a nested repository stays whole with the folders that hold
// it, as `git clean -d` leaves it.

namespace git_logic::worktree {

// Removes the entry `name` of the open folder `dir`: a file or link itself, a folder with
// everything below it. A missing entry counts as removed; a nested repository is kept (0).
// 0 or an errno.
int remove_entry_at(int dir, const char* name);

}  // namespace git_logic::worktree
