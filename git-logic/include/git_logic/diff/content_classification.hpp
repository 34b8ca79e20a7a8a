#pragma once
// Deciding what kind of content a diffed or merged file holds, before it is diffed or merged.
#include <git2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "git_logic/diff/binary_extensions.hpp"
#include "git_logic/filters/lfs_pointer.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::diff {

enum class ContentKind { Text, Binary, LfsPointer, Submodule };

std::string_view to_string(ContentKind kind);

// How many leading bytes decide whether content is binary, as in git.
inline constexpr std::size_t kBinaryProbeBytes = 8000;
// git's core.bigFileThreshold when unset: larger files are binary, never read for a diff.
inline constexpr std::uint64_t kDefaultBigFileThreshold = 512ull << 20;

// The repository's core.bigFileThreshold (k, m, g suffixes), or the default.
std::uint64_t big_file_threshold(git_repository* repository);

// What classification needs of one version of a file: its size and its first bytes (at least
// min(size, kBinaryProbeBytes) of them, or none when the size alone decides).
struct ContentSample {
    std::uint64_t size = 0;
    std::string_view head;
};

// Binary by size (above the threshold) or by the first bytes, without the rest of the content.
bool is_binary_sample(const ContentSample& sample, std::uint64_t threshold);

// The classification below over samples rather than blob ids.
shared_contracts::Result<ContentKind> classify_content_samples(git_repository* repository, std::string_view path,
                                                               std::span<const std::optional<ContentSample>> samples,
                                                               std::uint64_t threshold);

// First match wins: a submodule at `path`; then, for each present id in order, a binary blob or
// a blob of at most 200 bytes starting with the LFS version line; then a binary extension of the
// path; otherwise text. A blob above the big-file threshold is binary and is never loaded. A diff passes its old and new side, a conflict its ancestor, ours and
// theirs. A blob that cannot be looked up fails with the libgit2 error.
shared_contracts::Result<ContentKind> classify_file_content(
    git_repository* repository, std::string_view path,
    const std::array<std::optional<shared_contracts::ObjectId>, 3>& ids);

}  // namespace git_logic::diff
