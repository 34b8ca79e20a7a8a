#pragma once
// An index file written straight from an index held in memory, byte for byte as libgit2 writes
// the same entries into an index of no repository: the header (version 2, or 3 where an entry
// has extended flags), the entries in git's order (path bytes, then stage), the conflict names
// (NAME) and the resolve-undo data (REUC), then the SHA-1 of all that. No racy-entry smudging, as
// libgit2 writes none for such an index, and cached trees only where the caller gives them.
// Nothing is copied or checked again on the way: a staged index costs one pass over its entries.
#include <git2.h>
#include <git2/sys/index.h>

#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// Whether `index` is one write_index_file writes: versions 2 and 3. A version 4 index (paths
// compressed against the previous entry's) is left to libgit2.
bool index_file_writable(git_index* index);

// Writes `index` into a new file at `path` (created exclusively, mode 0666 less the umask). On
// any failure (a full disk, a write refused) the file is removed and the error says why. With
// `cached_trees` (`cached_trees_of` the tree the index holds), they are written first among the
// extensions, as git writes them.
shared_contracts::Result<void> write_index_file(git_index* index, const std::string& path,
                                                std::string_view cached_trees = {});

}  // namespace git_logic::worktree
