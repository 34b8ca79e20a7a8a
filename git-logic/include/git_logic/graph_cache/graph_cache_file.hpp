#pragma once
// The "graph.cache" file: magic "ACCEL_V5", node count N and parent count P (unsigned 32-bit,
// little-endian), N records of 40 bytes (time i64 at 0, first_parent_index u32 at 8,
// parent_count at 12, id at 13..32, 7 zero padding bytes), P raw 20-byte parent ids, then an
// unsigned 64-bit checksum of every byte before it. A file whose checksum does not match, or of
// an older version (which had none), is rejected and the graph is rebuilt from the repository.
#include <git2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "git_logic/graph_cache/commit_graph.hpp"

namespace git_logic::graph_cache {

inline constexpr std::string_view kGraphCacheMagic = "ACCEL_V5";
inline constexpr std::size_t kGraphCacheHeaderSize = 16;
inline constexpr std::size_t kGraphCacheChecksumSize = 8;
inline constexpr std::size_t kGraphCacheNodeSize = 40;
inline constexpr std::uint32_t kMaxCachedNodes = 10'000'000;
inline constexpr std::uint32_t kMaxCachedParents = 50'000'000;

// The checksum the file carries after its tables: any change confined to one aligned 8-byte word
// always changes it.
std::uint64_t graph_cache_checksum(std::string_view bytes);

// The file's bytes for a graph.
std::string encode_graph_cache(const AccelerationStructure& graph);
// The graph in `bytes`, or the one standard-error line (without its line feed) that rejects them.
// With `keep_alive` owning the bytes, a file written in bucket order is used where it lies
// instead of being copied; without it the graph owns copies.
std::expected<AccelerationStructure, std::string> decode_graph_cache(std::string_view bytes,
                                                                    std::shared_ptr<const void> keep_alive = nullptr);

// The cache file of a repository: its common Git directory + "git-stravel/graph.cache", so that
// linked worktrees and submodule checkouts (where .git is a file) share the main repository's.
std::string graph_cache_path(git_repository* repository);

}  // namespace git_logic::graph_cache
