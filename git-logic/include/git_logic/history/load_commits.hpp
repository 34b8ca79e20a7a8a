#pragma once
// Commit records through the repository's commit cache.
#include <git2.h>

#include <span>
#include <vector>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::history {

// One shared record per requested id that names a commit, in request order (an id given twice
// appears twice). Hits come from the cache and are promoted; misses are read with libgit2 outside
// the lock and then put into the cache. An id that names no commit is left out with the warning
// "Commit not found in load_commits: <short id>"; a commit libgit2 cannot parse is read as git
// reads it (lenient_commit.hpp). Blocks on the cache lock: call from a blocking worker thread.
shared_contracts::Result<std::vector<SharedCommit>> load_commits(git_repository* repository, CommitCache& cache,
                                                                  std::span<const shared_contracts::ObjectId> ids);

// The same for commits already read (a history walk hands them out, each once: `ids` are
// distinct): misses are built from `commits[i]`, the commit of `ids[i]`, without reading them
// again, or are `lenient[i]` where the walk read the commit leniently.
std::vector<SharedCommit> load_read_commits(CommitCache& cache, std::span<const shared_contracts::ObjectId> ids,
                                            std::span<const repository::CommitHandle> commits,
                                            std::span<const SharedCommit> lenient);

}  // namespace git_logic::history
