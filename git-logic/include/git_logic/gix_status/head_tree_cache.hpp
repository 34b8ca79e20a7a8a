#pragma once
// HEAD's tree flattened into one lock-free open-addressing table keyed by full path.
//
// Entries are written back to back into one reserved arena (64-byte aligned) and published
// through compare-and-swap on 64-bit slots; after the build the table is only read. A table that
// runs out of slots or arena space reports it, and the build is repeated with a larger table,
// so no path is ever silently missing.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <git2/types.h>

#include "git_logic/gix_status/index_file.hpp"

namespace git_logic::gix_status {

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
    // The index says not to look at the working file (skip-worktree, assume-unchanged).
    bool settled_by_index;
    unsigned char reserved[5];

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
    bool insert(std::string_view path, const unsigned char* head_id, std::uint32_t head_mode, std::uint64_t hash);

    struct Found {
        TreeCacheEntry* entry;
        std::uint64_t slot;
    };
    // Only after every inserting thread has been joined.
    std::optional<Found> find(std::uint64_t hash, std::string_view path) const;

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

// Fills the cache from HEAD's tree: the calling thread reads the top level and queues its
// sub-trees; `worker_count` threads (each with a repository handle of its own, opened on
// `repo_path`) flatten one queued sub-tree at a time. Fails on an unreadable object at any depth
// (a missing tree must not look like deleted files) and when the cache overflowed.
// With `index`, every (sub-)tree whose id the index's cache of tree ids vouches for is taken
// from the index entries instead of being read from the object database.
std::expected<void, std::string> build_head_tree_cache(git_repository* repo, const std::string& repo_path,
                                                       const git_oid& tree_id, HeadTreeCache& cache,
                                                       unsigned worker_count, const IndexFile* index = nullptr);

// Copies the recorded stat data of each index entry into the cache entry of its path (a later
// entry of the same path and kind overwrites an earlier one), and the stage-0 mode.
void fill_index_stats(HeadTreeCache& cache, const IndexFile& index);

}  // namespace git_logic::gix_status
