#pragma once
// HEAD's tree flattened into one lock-free open-addressing table keyed by full path.
//
// Entries are written back to back into one reserved arena (64-byte aligned) and published
// through compare-and-swap on 64-bit slots; after the build the table is only read. A table that
// runs out of slots or arena space reports it, and the build is repeated with a larger table,
// so no path is ever silently missing.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <git2/types.h>

#include "git_logic/status/index_file.hpp"

namespace git_logic::status {

// One arena entry. The path bytes follow the header directly.
struct TreeCacheEntry {
    std::uint64_t path_hash;
    // Stat data of the index entry of this path whose id equals `head_id` ("clean"), and of one
    // whose id differs (a "staged" change). `*_present` tells whether the index had such an entry.
    StatData clean_stat;
    StatData staged_stat;
    std::uint32_t path_len;
    std::uint32_t head_mode;   // mode of the HEAD tree entry (blob, executable, symlink, gitlink)
    std::uint32_t index_mode;  // mode of the stage-0 index entry; 0 when none
    std::array<unsigned char, 20> head_id;
    bool clean_present;
    bool staged_present;
    // The index says not to look at the working file (skip-worktree, assume-unchanged): it is
    // neither tested nor, when missing, deleted.
    bool settled_by_index;
    // Met by the working-tree walk: written only by the worker listing the entry's directory
    // (each directory is listed once), read once the workers are joined.
    bool seen;
    unsigned char reserved[4];

    std::string_view path() const {
        return {reinterpret_cast<const char*>(this) + sizeof(TreeCacheEntry), path_len};
    }
};
static_assert(sizeof(TreeCacheEntry) == 96);

class HeadTreeCache {
public:
    // Room for about `expected_entries` paths (at least a few thousand). Reserves virtual memory
    // only; pages are committed as entries are written.
    static std::expected<std::unique_ptr<HeadTreeCache>, std::string> with_capacity(std::uint64_t expected_entries);
    ~HeadTreeCache();
    HeadTreeCache(const HeadTreeCache&) = delete;
    HeadTreeCache& operator=(const HeadTreeCache&) = delete;

    // Thread-safe. Returns false (and remembers the overflow) when the table or arena is full.
    bool insert(std::string_view path, const unsigned char* head_id, std::uint32_t head_mode, std::uint64_t hash) {
        return insert_entry(path, head_id, head_mode, hash) != nullptr;
    }
    // The same, returning the new entry (null on overflow); only the inserting thread may
    // write to it until every inserting thread has been joined.
    TreeCacheEntry* insert_entry(std::string_view path, const unsigned char* head_id, std::uint32_t head_mode,
                                 std::uint64_t hash) {
        if (path.size() > UINT32_MAX) {
            overflowed_.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        auto offset = claim(1, entry_footprint(path.size()));
        return offset ? place(*offset, path, head_id, head_mode, hash) : nullptr;
    }
    // Room for a run of `count` entries whose footprints add up to `bytes`, claimed at once by
    // one inserting thread (the shared counters are touched once per run, not per entry): the
    // arena offset of the run, or nothing (and the overflow remembered) when the cache is full.
    std::optional<std::uint64_t> claim(std::uint64_t count, std::uint64_t bytes);
    // Writes one entry of a claimed run at `offset` (advanced past it) and publishes it. Paths
    // are at most UINT32_MAX bytes long.
    TreeCacheEntry* place(std::uint64_t& offset, std::string_view path, const unsigned char* head_id,
                          std::uint32_t head_mode, std::uint64_t hash);

    struct Found {
        TreeCacheEntry* entry;
        std::uint64_t slot;
    };
    // Only after every inserting thread has been joined.
    std::optional<Found> find(std::uint64_t hash, std::string_view path) const;

    // Hints for a run of lookups after the build: first the home slots of all their hashes,
    // then (the slots being at hand) the entries those slots hold.
    void prefetch_slot(std::uint64_t hash) const { __builtin_prefetch(&slots_[home_slot(hash)]); }
    void prefetch_entry(std::uint64_t hash) const {
        const std::uint64_t v = slots_[home_slot(hash)].load(std::memory_order_relaxed);
        if (v) {  // the header, and the line with its flags and the path
            __builtin_prefetch(arena_ + (v - 1));
            __builtin_prefetch(arena_ + (v - 1) + 64);
        }
    }

    // Every entry in the order of the arena, which is read front to back (a walk over the slots
    // would jump between entries). Only after a build that did not overflow.
    template <class F>
    void for_each_entry(F&& f) const {
        const std::uint64_t used = std::min(arena_used_.load(std::memory_order_relaxed), arena_bytes_);
        for (std::uint64_t off = 0; off < used;) {
            const auto& e = *reinterpret_cast<const TreeCacheEntry*>(arena_ + off);
            f(e);
            off += entry_footprint(e.path_len);
        }
    }

    std::uint64_t slot_count() const { return slot_count_; }
    std::uint64_t entry_count() const { return entry_count_.load(std::memory_order_relaxed); }
    bool overflowed() const { return overflowed_.load(std::memory_order_relaxed); }
    // The entry a slot holds, or null for an empty slot.
    TreeCacheEntry* entry_at_slot(std::uint64_t slot) const;
    std::uint64_t arena_bytes() const { return arena_bytes_; }

    static std::uint64_t entry_footprint(std::size_t path_len) {
        return (sizeof(TreeCacheEntry) + path_len + 63) & ~std::uint64_t(63);
    }

private:
    HeadTreeCache() = default;
    // The hash's low bits vary little between similar paths (the last multiply only carries
    // upwards), so the home slot comes from its high bits.
    std::uint64_t home_slot(std::uint64_t hash) const { return hash >> shift_; }
    unsigned shift_ = 0;
    unsigned char* arena_ = nullptr;
    std::uint64_t arena_bytes_ = 0;
    std::atomic<std::uint64_t>* slots_ = nullptr;
    std::uint64_t slot_count_ = 0;
    std::uint64_t mask_ = 0;
    std::uint64_t max_entries_ = 0;
    std::atomic<std::uint64_t> arena_used_{0};
    std::atomic<std::uint64_t> entry_count_{0};
    std::atomic<bool> overflowed_{false};
};

// Ranges [first, second) of index entries, ascending.
using IndexRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// Fills the cache from HEAD's tree: the calling thread reads the top level and queues its
// sub-trees; up to `worker_count` threads, no more than there are queued (each with a repository
// handle of its own, opened on `repo_path`), flatten one queued sub-tree at a time. Fails on an unreadable object at any depth
// (a missing tree must not look like deleted files) and when the cache overflowed.
// With `index`, every (sub-)tree whose id the index's cache of tree ids vouches for is taken (on
// the calling thread, not queued) from the index entries instead of being read from the object database, together with their
// recorded stat data (record_index_entry); `taken` then receives the ranges of entries so taken.
std::expected<void, std::string> build_head_tree_cache(git_repository* repo, const std::string& repo_path,
                                                       const git_oid& tree_id, HeadTreeCache& cache,
                                                       unsigned worker_count, const IndexFile* index = nullptr,
                                                       IndexRanges* taken = nullptr);

// Whether the index's cache of tree ids vouches that its entries as a whole are exactly the tree
// `tree_id` (all merged, none only intended): the range build_head_tree_cache then takes whole.
bool index_is_tree(const IndexFile& index, const git_oid& tree_id);

// Copies what an index entry of the cache entry's path records: its stat data as "clean" when
// its id equals HEAD's, else as "staged" (a later entry of the same kind overwrites an earlier
// one); for the stage-0 entry its mode, and whether the index settles the path by itself
// (skip-worktree, assume-unchanged).
void record_index_entry(TreeCacheEntry& entry, const IndexEntry& index_entry);

}  // namespace git_logic::status
