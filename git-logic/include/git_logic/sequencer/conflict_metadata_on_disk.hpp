#pragma once
// The two sides and the kind of an operation that another tool may have left in progress.
#include <git2.h>

#include <optional>
#include <string_view>

#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

// Ours is always a Branch side (HEAD's short name, or "HEAD"); theirs comes from the state file of
// the libgit2 repository state (MERGE_HEAD, REVERT_HEAD, CHERRY_PICK_HEAD, rebase "onto").
// Call only when HEAD resolves.
shared_contracts::ConflictMetadata compute_conflict_metadata_on_disk(git_repository* repository);

// A state file's text, trimmed, read as one 40-digit id; nothing when unreadable or unparsable.
std::optional<shared_contracts::ObjectId> read_state_file_oid(git_repository* repository,
                                                              std::string_view relative_path);

}  // namespace git_logic::sequencer
