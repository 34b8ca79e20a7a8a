#pragma once
// The files that changed between two commits, for the commit and range views.
#include <optional>
#include <string_view>
#include <vector>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::diff {

// Tree-to-tree diff of `start` (absent: the empty tree) and `end`, in libgit2's delta order
// (sorted by path). With `detect_renames` and a start commit, deleted and added files of
// identical content are paired as renames. Sizes come from object headers; a blob below 200
// bytes that is a Git LFS pointer reports the size the pointer declares. Sizes that do not fit
// 32 bits are stored as 4294967295. Paths are the tree's bytes as they are.
shared_contracts::Result<std::vector<shared_contracts::ChangedFile>> get_file_list_for_range(
    std::string_view repository_path, const std::optional<shared_contracts::ObjectId>& start,
    const shared_contracts::ObjectId& end, bool detect_renames);

}  // namespace git_logic::diff
