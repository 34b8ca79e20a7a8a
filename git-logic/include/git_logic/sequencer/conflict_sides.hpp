#pragma once
// Small facts about the sides of a conflicted path: the conflict kind from which index stages
// exist, the size a side reports, the labels of conflict markers.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

// All three: ModifyModify; ancestor+ours: ModifyDelete; ancestor+theirs: DeleteModify;
// ancestor only: DeleteDelete; ours+theirs: AddAdd; anything else: Unclassified.
shared_contracts::ConflictType conflict_type_from_stages(bool has_ancestor, bool has_ours, bool has_theirs);

// The size of a side: its blob's length, except that a blob under 200 bytes holding a Git LFS
// pointer reports the size the pointer declares. Sizes above 32 bits, a missing side or a
// gitlink give nothing; a blob that is there but cannot be read is an error naming it.
shared_contracts::Result<std::optional<std::uint32_t>> side_size_bytes(
    git_repository* repository, const std::optional<shared_contracts::ObjectId>& blob_id);

// "<7-digit id> (<first line of the title>)", the marker label git's sequencer gives a commit
// it replays (a cherry-pick, a rebase, an interactive rebase's pick alike).
std::string commit_marker_label(const shared_contracts::CachedCommit& commit);

// The labels of a replayed commit's conflict markers, as git's sequencer writes them: theirs is
// the commit's own label, the base "parent of <its label>", or "(empty tree)" for a root commit.
struct ReplayMarkerLabels {
    std::string ancestor;
    std::string theirs;
};
ReplayMarkerLabels replay_marker_labels(const shared_contracts::CachedCommit& replayed, bool has_parent);

// Whether `path` is a submodule of the repository as configured now.
bool path_is_submodule(git_repository* repository, std::string_view path);

}  // namespace git_logic::sequencer
