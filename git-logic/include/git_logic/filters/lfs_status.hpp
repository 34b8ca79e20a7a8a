#pragma once
// Whether the repository uses Git LFS, judged from the committed top-level .gitattributes of HEAD.
#include <git2.h>

#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::filters {

// NotUsed unless a line of HEAD's top-level .gitattributes sets the attribute "filter" to "lfs"
// (its word "filter=lfs": not "filter=lfsx", not a comment), or when the file cannot be read;
// otherwise Active when filter.lfs.smudge or filter.lfs.clean is configured, else Misconfigured.
// Fails only when the configuration cannot be opened.
shared_contracts::Result<shared_contracts::LfsStatus> detect_lfs_status(git_repository* repository);

}  // namespace git_logic::filters
