/*
 * Turns a commit graph into the bytes of its cache file and back. The bytes are a header with a
 * magic and two counts, fixed-size node records, the parent ids, and a checksum over everything
 * before it. Decoding checks the counts, the total size, the checksum and each node's parent range
 * before it builds a graph. That graph points straight into the given bytes when their order,
 * alignment and ownership allow it, and otherwise into tables copied from them.
 */
#include "git_logic/graph_cache/graph_cache_file.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace git_logic::graph_cache {

using shared_contracts::ObjectId;

namespace {

// Writes the lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void put_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_i64(char* out, std::int64_t value) {
    // Shifting the unsigned form keeps the bit pattern of a negative time, which get_i64 casts
    // back.
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const char* in) {
    std::uint32_t v = 0;
    // Without the cast to unsigned char, a byte such as 0xff could be sign-extended and overwrite
    // the higher bytes already gathered in `v`.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}
std::int64_t get_i64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return static_cast<std::int64_t>(v);
}
// A node record of the file is a GraphNode as this machine lays it out, so records (and the
// 20-byte parent ids after them) can be read in place when they are suitably aligned.
static_assert(std::is_trivially_copyable_v<ObjectId> && sizeof(ObjectId) == ObjectId::kSize && alignof(ObjectId) == 1);
// The fields take 8 + 4 + 1 + 20 = 33 bytes, and the rest of a record is padding. On a machine
// where a condition fails this is merely false, and decoding copies the records field by field.
constexpr bool kNodeLayoutIsFileLayout =
    std::endian::native == std::endian::little && sizeof(GraphNode) == kGraphCacheNodeSize &&
    offsetof(GraphNode, time) == 0 && offsetof(GraphNode, first_parent_index) == 8 &&
    offsetof(GraphNode, parent_count) == 12 && offsetof(GraphNode, id) == 13 && std::is_trivially_copyable_v<GraphNode>;

// The layout is settled at build time, but alignment depends on where the caller's buffer starts,
// so it is tested for each buffer.
bool records_usable_in_place(const char* file_start) {
    return kNodeLayoutIsFileLayout &&
           reinterpret_cast<std::uintptr_t>(file_start + kGraphCacheHeaderSize) % alignof(GraphNode) == 0;
}

// The first two id bytes form the bucket number: an id starting 01 02 goes to 1 * 256 + 2 = 258.
// This must agree with the graph's own bucket_of, or find_node would search the wrong range.
std::size_t bucket_of_raw(const char* id) {
    return std::size_t{static_cast<unsigned char>(id[0])} * 256 + static_cast<unsigned char>(id[1]);
}
ObjectId get_id(const char* in) {
    ObjectId::Bytes bytes;
    std::memcpy(bytes.data(), in, ObjectId::kSize);
    return ObjectId(bytes);
}

}  // namespace

std::uint64_t graph_cache_checksum(std::string_view bytes) {
    // Each step is a bijection of the running value and of the word, so a single changed word
    // always gives a different result; the length is mixed in last.
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = 0x243f6a8885a308d3ull;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        h = std::rotl((h ^ word) * kMultiplier, 31);
    }
    std::uint64_t tail = 0;
    // Gathers the up to seven bytes left after the whole words: 19 bytes make two words and a tail
    // of three. With nothing left the tail is 0 and is still mixed in.
    for (std::size_t k = 0; i + k < bytes.size(); ++k)
        tail |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
    h = std::rotl((h ^ tail) * kMultiplier, 31);
    // Zero bytes at the end of the tail do not change `tail`, so without the length "a" and "a"
    // followed by a zero byte would give the same result.
    h ^= bytes.size();
    h *= kMultiplier;
    return h ^ (h >> 32);
}

// Start indices are written unchanged, so for_each_parent must visit the ids in index order. The
// order of for_each_node decides whether a later decode can use the records in place.
std::string encode_graph_cache(const AccelerationStructure& graph) {
    const std::size_t n = graph.node_count();
    const std::size_t p = graph.parent_count();
    const std::size_t body = kGraphCacheHeaderSize + kGraphCacheNodeSize * n + ObjectId::kSize * p;
    // The buffer gets its full size once, and the writes below do not check bounds: the two visits
    // must yield exactly `n` nodes and `p` parents.
    std::string out(body + kGraphCacheChecksumSize, '\0');
    std::memcpy(out.data(), kGraphCacheMagic.data(), kGraphCacheMagic.size());
    // Counts beyond 32 bits cannot be written; the size check of the next load rejects the file.
    put_u32(out.data() + 8, static_cast<std::uint32_t>(n));
    put_u32(out.data() + 12, static_cast<std::uint32_t>(p));
    char* at = out.data() + kGraphCacheHeaderSize;
    graph.for_each_node([&](const GraphNode& node) {
        put_i64(at, node.time);
        put_u32(at + 8, node.first_parent_index);
        at[12] = static_cast<char>(node.parent_count);
        std::memcpy(at + 13, node.id.bytes().data(), ObjectId::kSize);
        at += kGraphCacheNodeSize;  // bytes 33..39 stay zero
    });
    graph.for_each_parent([&](const ObjectId& parent) {
        std::memcpy(at, parent.bytes().data(), ObjectId::kSize);
        at += ObjectId::kSize;
    });
    // `at` has now reached the end of the body, where the checksum goes. It covers the header too,
    // so a changed count is noticed.
    const std::uint64_t checksum = graph_cache_checksum(std::string_view(out.data(), body));
    put_u32(at, static_cast<std::uint32_t>(checksum));
    put_u32(at + 4, static_cast<std::uint32_t>(checksum >> 32));
    return out;
}

// `keep_alive` must own the memory behind `bytes`, since the graph may go on pointing into it.
// When it is null the tables are always copied.
std::expected<AccelerationStructure, std::string> decode_graph_cache(std::string_view bytes,
                                                                    std::shared_ptr<const void> keep_alive) {
    if (bytes.size() < kGraphCacheHeaderSize || bytes.substr(0, 8) != kGraphCacheMagic)
        return std::unexpected("Invalid or outdated commit graph cache file format.");
    const std::uint32_t n = get_u32(bytes.data() + 8);
    const std::uint32_t p = get_u32(bytes.data() + 12);
    if (n > kMaxCachedNodes)
        return std::unexpected(fmt::format("Corrupted commit graph cache file: node count {} exceeds sanity limit.", n));
    if (p > kMaxCachedParents)
        return std::unexpected(
            fmt::format("Corrupted commit graph cache file: parent OID count {} exceeds sanity limit.", p));
    // Formed in 64 bits so that large counts cannot wrap to a small size: 250,000,000 parent ids
    // alone take 5,000,000,000 bytes.
    const std::uint64_t body = kGraphCacheHeaderSize + std::uint64_t{kGraphCacheNodeSize} * n +
                               std::uint64_t{ObjectId::kSize} * p;
    // Both a cut-off file and one with extra bytes fail here. Past this check, the reads of
    // records, parent ids and checksum stay inside `bytes`.
    if (bytes.size() != body + kGraphCacheChecksumSize)
        return std::unexpected("Corrupted commit graph cache file: size mismatch.");
    const char* stored = bytes.data() + body;
    const std::uint64_t recorded = std::uint64_t{get_u32(stored)} | (std::uint64_t{get_u32(stored + 4)} << 32);
    if (recorded != graph_cache_checksum(bytes.substr(0, static_cast<std::size_t>(body))))
        return std::unexpected("Corrupted commit graph cache file: checksum mismatch.");

    // One pass in file order checks every parent slice (the first bad node is named) and counts
    // the nodes of each bucket.
    const char* const records = bytes.data() + kGraphCacheHeaderSize;
    const char* const parent_ids = records + std::size_t{kGraphCacheNodeSize} * n;
    std::vector<std::uint32_t> offsets(kBucketCount + 1, 0);
    bool bucket_order = true;  // as every save writes them
    std::size_t previous_bucket = 0;
    const char* at = records;
    for (std::uint32_t i = 0; i < n; ++i, at += kGraphCacheNodeSize) {
        // The sum is widened because index 4294967295 plus 2 parents would wrap to 1 in 32 bits
        // and pass. The cast keeps a count of 200 from being read as -56 where char is signed.
        if (std::uint64_t{get_u32(at + 8)} + static_cast<std::uint8_t>(at[12]) > p)
            return std::unexpected(fmt::format("Corrupted commit graph cache file: invalid parent index found for node {}.",
                                               get_id(at + 13).to_hex()));
        const std::size_t bucket = bucket_of_raw(at + 13);
        // Order inside a bucket does not matter, because find_node scans the bucket's whole range.
        bucket_order = bucket_order && bucket >= previous_bucket;
        previous_bucket = bucket;
        ++offsets[bucket + 1];
    }
    // Counts were stored one place up, so running sums turn them into start positions: buckets of
    // 2, 0 and 3 nodes give 0, 2, 0, 3 and then 0, 2, 2, 5.
    for (std::size_t b = 0; b < kBucketCount; ++b) offsets[b + 1] += offsets[b];

    if (bucket_order && keep_alive && records_usable_in_place(bytes.data())) {
        // The records already lie bucket by bucket in the node layout: use them where they are.
        return AccelerationStructure::from_loaded(std::move(keep_alive), reinterpret_cast<const GraphNode*>(records),
                                                  std::move(offsets), reinterpret_cast<const ObjectId*>(parent_ids), p);
    }
    // Otherwise place each record in one table of our own, bucket by bucket in file order.
    struct Tables {
        std::vector<GraphNode> nodes;
        std::vector<ObjectId> parents;
    };
    auto tables = std::make_shared<Tables>();
    tables->nodes.resize(n);
    // The next free place in each bucket, starting at the bucket's offset. It is a copy because
    // the graph still needs the offsets unchanged.
    std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
    at = records;
    for (std::uint32_t i = 0; i < n; ++i, at += kGraphCacheNodeSize) {
        GraphNode& node = tables->nodes[next[bucket_of_raw(at + 13)]++];
        node.time = get_i64(at);
        node.first_parent_index = get_u32(at + 8);
        node.parent_count = static_cast<std::uint8_t>(at[12]);
        node.id = get_id(at + 13);
    }
    tables->parents.resize(p);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (p != 0) std::memcpy(static_cast<void*>(tables->parents.data()), parent_ids, std::size_t{ObjectId::kSize} * p);
    // Taken before the call because arguments are evaluated in no fixed order, and `tables` may
    // already be moved from. Moving the shared pointer leaves the vectors where they are.
    const GraphNode* nodes = tables->nodes.data();
    const ObjectId* parents = tables->parents.data();
    return AccelerationStructure::from_loaded(std::move(tables), nodes, std::move(offsets), parents, p);
}

// The common directory is shared by all linked worktrees of a repository, so they use one cache
// file.
std::string graph_cache_path(git_repository* repository) {
    std::string dir = git_repository_commondir(repository);
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir + "git-stravel/graph.cache";
}

}  // namespace git_logic::graph_cache
