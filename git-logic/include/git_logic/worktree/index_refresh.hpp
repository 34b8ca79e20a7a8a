#pragma once
// The index's stat data brought up to date in memory, as git's refresh_index does before a
// checkout or a status: an entry whose file no longer matches its recorded stat data (a copy made
// with `cp -a`, a touched file) but still holds the recorded content gets the file's stat data,
// so that the comparisons after it (libgit2's diff, its checkout plan) settle it without reading
// it again, and the index written afterwards carries them, as git's does.
//
// Only files stored exactly as they are read are hashed here: where any attribute, or
// core.autocrlf, could apply a clean conversion to a path, it is left to libgit2's filtered
// comparison. A file whose content differs is never refreshed, so it is still seen as changed.
#include <git2.h>

namespace git_logic::worktree {

// Refreshes the stage-0 entries of `index` (the repository's working tree) that are regular
// files; returns how many entries got new stat data. Entries marked assume-unchanged,
// skip-worktree or intent-to-add are left alone, as is any path beyond a symbolic link.
std::size_t refresh_index_stat_data(git_repository* repository, git_index* index);

}  // namespace git_logic::worktree
