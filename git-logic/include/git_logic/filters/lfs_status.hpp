#pragma once
// Whether the repository uses Git LFS, judged from the committed top-level .gitattributes of HEAD.
#include <git2.h>

#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::filters {

// NotUsed without "filter=lfs" in HEAD's top-level .gitattributes (or when it cannot be read);
// otherwise Active when filter.lfs.smudge or filter.lfs.clean is configured, else Misconfigured.
// Fails only when the configuration cannot be opened.
shared_contracts::Result<shared_contracts::LfsStatus> detect_lfs_status(git_repository* repository);

}  // namespace git_logic::filters
