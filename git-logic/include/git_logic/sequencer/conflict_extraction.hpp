#pragma once
// Turning the index of a conflicted in-memory merge into the records a paused rewrite keeps:
// one per conflicted path, then one per file the replayed commit changes cleanly.
#include <git2.h>

#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

// A conflict whose merge holds a file with a name that is not UTF-8 (the records name files by
// text): refused, naming the file, with nothing changed.
inline constexpr const char* kNonUtf8NameRefusal =
    "Cannot stop on this conflict: the file '{}' has a name that is not valid UTF-8; replay this commit with git";

// `merged_index` is the result of merging ancestor / ours / theirs in memory: `ours` is the
// new parent, `theirs` the commit being replayed and `ancestor` its old parent, or null when
// the replayed commit is a root commit (the merge then ran against the empty tree).
//
// Conflicted records come first, ordered by path; text conflicts whose three sides exist carry
// the merged text with markers labelled "<id> <title>" / "HEAD". Unconflicted records follow in
// path order: their `theirs_id` is the merged blob (the replayed change combined with what the
// new parent changed), and a clean rename is one record at the new path with `old_path` set.
// Refused with `kNonUtf8NameRefusal` when a file it would describe has a name that is not UTF-8.
shared_contracts::Result<ConflictFileRecords> extract_conflicts(git_repository* repository, git_index* merged_index,
                                                                const shared_contracts::CachedCommit& ours,
                                                                const shared_contracts::CachedCommit& theirs,
                                                                const shared_contracts::CachedCommit* ancestor);

}  // namespace git_logic::sequencer
