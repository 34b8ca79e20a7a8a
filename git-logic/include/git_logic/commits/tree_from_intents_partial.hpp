#pragma once
// Line-level staging: a blob made of the base file with exactly the selected added and deleted
// lines of the working file applied. Lines are named by their canonical line index, the
// numbering the text diff gives them (read_ops/diff_canonical_index.hpp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <git2.h>

#include "git_logic/filters/checkin_attributes.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// Merges the hunks of `patch` (base content against working content) into `base`, keeping
// the additions whose canonical index is selected and dropping the selected deletions.
// A selected addition that follows a base last line without final newline starts a line
// of its own: the missing line end is supplied instead of joining the two lines.
shared_contracts::Result<std::string> apply_selected_lines(git_patch* patch, std::string_view base,
                                                           const std::unordered_set<std::uint32_t>& staged_keys);

// The whole step: base blob of `path` in `base_tree` (empty when absent), the working file as
// Git would store it (empty when missing; read with the attributes git add reads, `attributes`),
// their patch, and the merged content written as a blob.
shared_contracts::Result<shared_contracts::ObjectId> create_partially_staged_blob(
    git_repository* repository, const git_tree* base_tree, std::string_view path,
    std::span<const std::uint32_t> staged_canonical_indexes, filters::CheckinAttributes& attributes);

}  // namespace git_logic::commits
