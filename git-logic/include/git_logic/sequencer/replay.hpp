#pragma once
// Replaying one commit onto a new parent entirely in memory: no working tree, no index file,
// no reference is touched. The caller moves the branch later (update_branch_reference).
#include <git2.h>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/sequencer/rebase_outcome.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

// Three-way merge of the commit's change onto `new_parent` (ancestor = its first parent, read
// through the commit cache; the empty tree for a root commit, as git cherry-pick does).
// Shortcuts: a commit whose tree equals the new parent's is Empty without a merge; a commit
// whose old parent has the new parent's tree keeps its own tree. A merge whose result equals
// the new parent's tree is Empty too. A commit that was empty to begin with (its tree is its
// old parent's, or the empty tree for a root) is never Empty: it is kept as an empty commit.
//
// The new commit keeps the original author signature exactly (name, e-mail, time and time
// zone), the raw message bytes and the message encoding; the committer is the configured user
// at the time of the replay. A merge commit keeps its second and later parents.
shared_contracts::Result<RebaseOutcome> rebase_commit_in_memory(git_repository* repository,
                                                                const shared_contracts::CachedCommit& commit,
                                                                const shared_contracts::CachedCommit& new_parent,
                                                                history::CommitCache& commit_cache);

}  // namespace git_logic::sequencer
