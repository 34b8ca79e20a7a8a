#pragma once
// Deciding what kind of content a diffed or merged file holds, before it is diffed or merged.
#include <git2.h>

#include <array>
#include <optional>
#include <string_view>

#include "git_logic/read_ops/binary_extensions.hpp"
#include "git_logic/read_ops/lfs_pointer.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::read_ops {

enum class ContentKind { Text, Binary, LfsPointer, Submodule };

std::string_view to_string(ContentKind kind);

// First match wins: a submodule at `path`; then, for each present id in order, a binary blob or
// a blob of at most 200 bytes starting with the LFS version line; then a binary extension of the
// path; otherwise text. A diff passes its old and new side, a conflict its ancestor, ours and
// theirs. A blob that cannot be looked up fails with the libgit2 error.
shared_contracts::Result<ContentKind> classify_file_content(
    git_repository* repository, std::string_view path,
    const std::array<std::optional<shared_contracts::ObjectId>, 3>& ids);

}  // namespace git_logic::read_ops
