/*
 * Turns a commit graph into one block of bytes and back, and builds the path of its cache file.
 * The block holds a header with magic and two counts, then fixed-size node records, then the
 * parent ids the records index into. Encoder and decoder share these offsets, so a change to one
 * needs the same change in the other. Decoding checks magic, counts, total size and parent ranges
 * before it builds the graph.
 */
#include "git_logic/acceleration_structure/graph_cache_file.hpp"

#include <fmt/format.h>

#include <cstring>

namespace git_logic::acceleration_structure {

using shared_contracts::ObjectId;

namespace {

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_i64(char* out, std::int64_t value) {
    // The unsigned copy keeps the bit pattern of negative times: -1 is written as eight ff bytes.
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const char* in) {
    std::uint32_t v = 0;
    // Without the cast to unsigned char, a byte such as 0x80 could be sign-extended and set all
    // the higher bits of v.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}
std::int64_t get_i64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return static_cast<std::int64_t>(v);
}
ObjectId get_id(const char* in) {
    ObjectId::Bytes bytes;
    std::memcpy(bytes.data(), in, ObjectId::kSize);
    return ObjectId(bytes);
}

}  // namespace

std::string encode_graph_cache(const AccelerationStructure& graph) {
    const std::size_t n = graph.node_count();
    const std::size_t p = graph.parents().size();
    // The exact size is allocated once and zero-filled, so bytes that no field covers have a fixed
    // value.
    std::string out(kGraphCacheHeaderSize + kGraphCacheNodeSize * n + ObjectId::kSize * p, '\0');
    std::memcpy(out.data(), kGraphCacheMagic.data(), kGraphCacheMagic.size());
    // Counts beyond 32 bits cannot be written; the size check of the next load rejects the file.
    put_u32(out.data() + 8, static_cast<std::uint32_t>(n));
    put_u32(out.data() + 12, static_cast<std::uint32_t>(p));
    char* at = out.data() + kGraphCacheHeaderSize;
    // Bucket numbers are not stored, since the decoder works them out again from the ids.
    for (const auto& bucket : graph.buckets()) {
        for (const GraphNode& node : bucket) {
            put_i64(at, node.time);
            put_u32(at + 8, node.first_parent_index);
            at[12] = static_cast<char>(node.parent_count);
            std::memcpy(at + 13, node.id.bytes().data(), ObjectId::kSize);
            at += kGraphCacheNodeSize;  // bytes 33..39 stay zero
        }
    }
    for (const ObjectId& parent : graph.parents()) {
        std::memcpy(at, parent.bytes().data(), ObjectId::kSize);
        at += ObjectId::kSize;
    }
    return out;
}

std::expected<AccelerationStructure, std::string> decode_graph_cache(std::string_view bytes) {
    if (bytes.size() < kGraphCacheHeaderSize || bytes.substr(0, 8) != kGraphCacheMagic)
        return std::unexpected("Invalid or outdated commit graph cache file format.");
    const std::uint32_t n = get_u32(bytes.data() + 8);
    const std::uint32_t p = get_u32(bytes.data() + 12);
    if (n > kMaxCachedNodes)
        return std::unexpected(fmt::format("Corrupted commit graph cache file: node count {} exceeds sanity limit.", n));
    if (p > kMaxCachedParents)
        return std::unexpected(
            fmt::format("Corrupted commit graph cache file: parent OID count {} exceeds sanity limit.", p));
    // Computed in 64 bits: with 40-byte records, a 32-bit product would wrap from 107,374,183
    // nodes on.
    const std::uint64_t expected = kGraphCacheHeaderSize + std::uint64_t{kGraphCacheNodeSize} * n +
                                   std::uint64_t{ObjectId::kSize} * p;
    if (bytes.size() != expected) return std::unexpected("Corrupted commit graph cache file: size mismatch.");

    std::vector<GraphNode> nodes(n);
    const char* at = bytes.data() + kGraphCacheHeaderSize;
    // The size check above guarantees that all n records and p ids lie within bytes, so these
    // loops need no bounds checks.
    for (std::uint32_t i = 0; i < n; ++i, at += kGraphCacheNodeSize)
        nodes[i] = GraphNode{get_i64(at), get_u32(at + 8), static_cast<std::uint8_t>(at[12]), get_id(at + 13)};
    std::vector<ObjectId> parents(p);
    for (std::uint32_t i = 0; i < p; ++i, at += ObjectId::kSize) parents[i] = get_id(at);
    for (const GraphNode& node : nodes) {
        // The sum is widened so that it cannot wrap. With p = 5, first index 4 and count 2 give 6
        // and are rejected, while index 5 with count 0 passes.
        if (std::uint64_t{node.first_parent_index} + node.parent_count > p)
            return std::unexpected(fmt::format(
                "Corrupted commit graph cache file: invalid parent index found for node {}.", node.id.to_hex()));
    }
    AccelerationStructure graph;
    // Size every bucket once instead of growing it node by node.
    std::vector<std::uint32_t> per_bucket(kBucketCount, 0);
    for (const GraphNode& node : nodes) ++per_bucket[AccelerationStructure::bucket_of(node.id)];
    for (std::size_t b = 0; b < kBucketCount; ++b)
        if (per_bucket[b]) graph.reserve_bucket(b, per_bucket[b]);
    for (const GraphNode& node : nodes) graph.push_loaded(node);
    graph.set_parents(std::move(parents));
    return graph;
}

std::string graph_cache_path(git_repository* repository) {
    std::string dir = git_repository_commondir(repository);
    // The separator is added only if missing: "/repo/.git" and "/repo/.git/" give the same path.
    // Linked worktrees have one common directory and so share the cache file.
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir + "git-stravel/graph.cache";
}

}  // namespace git_logic::acceleration_structure
