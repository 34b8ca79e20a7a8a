/*
 * Keeps the non-tree entries of one git tree in an open-addressing hash table, keyed by path,
 * which several threads can fill at once without a lock. The table's slots point into one large
 * arena; claim hands out room in it, place writes an entry there and publishes its slot, and find
 * probes for it later. build_head_tree_cache copies what the index's cached tree ids vouch for,
 * together with its stat data, and has worker threads read the remaining folders from the object
 * database. A refused claim only sets a flag, so the build tests overflowed() once the inserts are
 * done. Lookups belong after the build, since stat data are filled in after an entry is published.
 */
#include "git_logic/status/head_tree_cache.hpp"

#include <git2.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "git_logic/status/path_hash.hpp"
#include "git_logic/status/repo_handle.hpp"
#include "git_logic/status/worker_threads.hpp"

namespace git_logic::status {

namespace {

constexpr std::uint64_t kMinSlots = 4096;
constexpr std::uint64_t kMinArena = 16ull << 20;
// Generous room per expected entry; the arena is reserved, not committed.
constexpr std::uint64_t kArenaPerEntry = 1024;

// Below this many expected entries the table and the arena stay on small pages: a small tree
// touches a few of them, where the first touch of a huge page zeroes 2 MiB.
constexpr std::uint64_t kHugePagesFrom = 50'000;

// Returns null on failure. The slot table relies on the zero bytes an anonymous mapping starts
// with: 0 means an empty slot, and no pass clears the table first.
void* reserve(std::uint64_t bytes, bool huge_pages) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (huge_pages) ::madvise(p, bytes, MADV_HUGEPAGE);  // far fewer page faults for a large tree
    return p;
}

}  // namespace

// For 10,000 expected entries: 20,000 rounds up to 32,768 slots, so mask_ is 32,767, shift_ is 64
// - 15 = 49, max_entries_ is 24,576 and the arena is 32,768 * 512 bytes = 16 MiB. The slot count
// must stay a power of two, or masking would no longer wrap a probe at the table's end.
std::expected<std::unique_ptr<HeadTreeCache>, std::string> HeadTreeCache::with_capacity(std::uint64_t expected) {
    std::unique_ptr<HeadTreeCache> cache(new HeadTreeCache());
    // Two slots per expected entry keeps the table under half full; it refuses inserts past 3/4.
    cache->slot_count_ = std::bit_ceil(std::max<std::uint64_t>(kMinSlots, expected * 2));
    cache->mask_ = cache->slot_count_ - 1;
    cache->shift_ = 64 - static_cast<unsigned>(std::countr_zero(cache->slot_count_));
    cache->max_entries_ = cache->slot_count_ / 4 * 3;
    cache->arena_bytes_ = std::max<std::uint64_t>(kMinArena, cache->slot_count_ * kArenaPerEntry / 2);
    const bool huge_pages = expected >= kHugePagesFrom;
    cache->slots_ =
        static_cast<std::atomic<std::uint64_t>*>(reserve(cache->slot_count_ * sizeof(std::uint64_t), huge_pages));
    cache->arena_ = static_cast<unsigned char*>(reserve(cache->arena_bytes_, huge_pages));
    // If just one of the two mappings succeeded, the destructor of `cache` releases it on this
    // return.
    if (!cache->slots_ || !cache->arena_)
        return std::unexpected(fmt::format("cannot reserve memory for {} tree entries", expected));
    // Every page of a large table gets written by inserts from several threads at once; faulted
    // in here, each is cleared once.
    if (huge_pages) ::madvise(cache->slots_, cache->slot_count_ * sizeof(std::uint64_t), MADV_POPULATE_WRITE);
    return cache;
}

// Entries are not destroyed one by one; their memory goes back with the arena, and pointers got
// from place or find end with it. Either pointer can be null after a failed with_capacity.
HeadTreeCache::~HeadTreeCache() {
    if (slots_) ::munmap(slots_, slot_count_ * sizeof(std::uint64_t));
    if (arena_) ::munmap(arena_, arena_bytes_);
}

// Reserves room for `count` entries of `bytes` in total and returns the arena offset of the first.
// The counters are raised before the test and not lowered on refusal, so once a limit is passed,
// later claims fail too. The entry limit keeps a quarter of the slots empty, which is what ends
// the probe loops in place and find.
std::optional<std::uint64_t> HeadTreeCache::claim(std::uint64_t count, std::uint64_t bytes) {
    if (entry_count_.fetch_add(count, std::memory_order_relaxed) + count > max_entries_) {
        overflowed_.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    // Relaxed order is enough: the atomic addition alone gives each caller a range of its own, and
    // the entry's contents are published by the slot exchange in place.
    const std::uint64_t off = arena_used_.fetch_add(bytes, std::memory_order_relaxed);
    if (off + bytes > arena_bytes_) {
        overflowed_.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    return off;
}

// Needs room already claimed. `offset` moves past the new entry, so after one claim for many
// entries the caller simply calls this again with the same variable. Duplicates are not looked
// for: a path placed twice takes two slots, and find returns the one it meets first.
TreeCacheEntry* HeadTreeCache::place(std::uint64_t& offset, std::string_view path, const unsigned char* head_id,
                                     std::uint32_t head_mode, std::uint64_t hash) {
    const std::uint64_t off = offset;
    offset += entry_footprint(path.size());
    auto* e = new (arena_ + off) TreeCacheEntry{};
    e->path_hash = hash;
    e->path_len = static_cast<std::uint32_t>(path.size());
    e->head_mode = head_mode;
    std::memcpy(e->head_id.data(), head_id, 20);
    std::memcpy(arena_ + off + sizeof(TreeCacheEntry), path.data(), path.size());

    // Linear probing from the home slot, wrapping from the last slot to slot 0. The slot holds the
    // offset plus one, so that the entry at offset 0 differs from an empty slot. `expected` is set
    // to 0 on each pass because a failed exchange overwrites it. The release order makes the
    // entry's bytes, written above, visible to a thread that loads the slot with acquire.
    for (std::uint64_t i = home_slot(hash);; i = (i + 1) & mask_) {
        std::uint64_t expected = 0;
        if (slots_[i].compare_exchange_strong(expected, off + 1, std::memory_order_release,
                                              std::memory_order_relaxed))
            return e;
    }
}

// Undoes the plus one of place: a slot value of 1 is the entry at offset 0.
TreeCacheEntry* HeadTreeCache::entry_at_slot(std::uint64_t slot) const {
    const std::uint64_t v = slots_[slot].load(std::memory_order_acquire);
    return v == 0 ? nullptr : reinterpret_cast<TreeCacheEntry*>(arena_ + (v - 1));
}

// The first empty slot ends the search, because place would have used it for this path. That holds
// only as long as filled slots are never emptied again. Hash and length are compared first, so
// path bytes are read only for a likely match.
std::optional<HeadTreeCache::Found> HeadTreeCache::find(std::uint64_t hash, std::string_view path) const {
    for (std::uint64_t i = home_slot(hash);; i = (i + 1) & mask_) {
        TreeCacheEntry* e = entry_at_slot(i);
        if (!e) return std::nullopt;
        if (e->path_hash == hash && e->path_len == path.size() &&
            std::memcmp(reinterpret_cast<const char*>(e) + sizeof(TreeCacheEntry), path.data(), path.size()) == 0)
            return Found{e, i};
    }
}

// ---- build -------------------------------------------------------------------------------------

namespace {

// One top-level folder, the unit of work a thread takes from the queue. It owns copies of its name
// and id, as the root tree object is freed before the threads start.
struct SubtreeItem {
    std::string path;
    git_oid tree_id;
};

// `name` and `id` point into the tree object's buffer and are valid only until that object is
// freed.
struct RawTreeEntry {
    std::uint32_t mode;
    std::string_view name;
    const unsigned char* id;
};

// Walks the raw tree format: "<octal mode> <name>\0<20-byte id>" repeated.
template <class F>
bool for_each_raw_entry(const unsigned char* p, std::size_t size, F&& f) {
    // False means either malformed data or a callback that asked to stop; callers tell the two
    // apart by their own state. An empty tree gives true without a call.
    const unsigned char* end = p + size;
    while (p < end) {
        std::uint32_t mode = 0;
        while (p < end && *p != ' ') {
            if (*p < '0' || *p > '7') return false;
            // Each octal digit adds three bits: "40000" becomes 040000, the mode of a sub-tree.
            mode = (mode << 3) | std::uint32_t(*p - '0');
            ++p;
        }
        if (p >= end) return false;
        ++p;
        const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        // 21 is the NUL plus the 20 id bytes, checked before the callback gets a pointer to the
        // id.
        if (!nul || end - nul < 21) return false;
        std::string_view name(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
        if (!f(RawTreeEntry{mode, name, nul + 1})) return false;
        p = nul + 21;
    }
    return true;
}

bool is_tree_mode(std::uint32_t mode) { return (mode & 0170000) == kModeTree; }

// Borrows `odb`; whoever sets it frees it. A tree returned by read_tree must be released by the
// caller with git_odb_object_free.
struct TreeReader {
    git_odb* odb = nullptr;

    std::expected<git_odb_object*, std::string> read_tree(const git_oid& id) {
        git_odb_object* obj = nullptr;
        if (int rc = git_odb_read(&obj, odb, &id); rc < 0) {
            const git_error* err = git_error_last();
            char hex[GIT_OID_HEXSZ + 1];
            git_oid_tostr(hex, sizeof hex, &id);
            return std::unexpected(fmt::format("cannot read tree {}: {}", hex, err ? err->message : "unknown error"));
        }
        if (git_odb_object_type(obj) != GIT_OBJECT_TREE) {
            git_odb_object_free(obj);
            char hex[GIT_OID_HEXSZ + 1];
            git_oid_tostr(hex, sizeof hex, &id);
            return std::unexpected(fmt::format("object {} is not a tree", hex));
        }
        return obj;
    }

    // Depth first, in tree order; `path` holds the directory's path and is restored on return.
    std::expected<void, std::string> flatten(const git_oid& id, std::string& path, HeadTreeCache& cache) {
        // The object stays loaded during the recursion into sub-trees, since the entries still to
        // be visited point into it.
        auto obj = read_tree(id);
        if (!obj) return std::unexpected(obj.error());
        const std::size_t base = path.size();
        std::expected<void, std::string> result;
        bool ok = for_each_raw_entry(
            static_cast<const unsigned char*>(git_odb_object_data(*obj)), git_odb_object_size(*obj),
            [&](const RawTreeEntry& e) {
                // Cuts off the sibling before: with the directory "src", "src/a.c" shrinks to
                // "src" before "/b.c" is appended.
                path.resize(base);
                path.push_back('/');
                path.append(e.name);
                if (is_tree_mode(e.mode)) {
                    git_oid sub;
                    git_oid_fromraw(&sub, e.id);
                    result = flatten(sub, path, cache);
                    return result.has_value();
                }
                // Whatever is not a tree is stored, submodule links included.
                cache.insert(path, e.id, e.mode, path_hash(path));
                return true;
            });
        path.resize(base);
        git_odb_object_free(*obj);
        // Tested before `ok`, because a failed sub-tree also stops the walk and would otherwise be
        // reported as a malformed object.
        if (!result) return result;
        if (!ok) return std::unexpected(std::string("malformed tree object"));
        return {};
    }
};

// The index entries below `dir` ("" for all), when the cached tree id of `dir` is valid, equals
// `tree_id`, and the entries are exactly that tree's blobs (all merged, none only intended).
std::optional<std::pair<std::size_t, std::size_t>> vouched_range(const IndexFile& index, std::string_view dir,
                                                                  const git_oid& tree_id) {
    const CacheTreeNode* node = nullptr;
    for (const auto& n : index.cache_tree)
        if (n.path == dir) {
            node = &n;
            break;
        }
    // A negative count marks a cached tree id that git has invalidated.
    if (!node || node->entry_count < 0 || std::memcmp(node->id.data(), tree_id.id, 20) != 0) return std::nullopt;
    std::size_t lo = 0, hi = index.entries.size();
    if (!dir.empty()) {
        // For "src" the range runs from "src/" up to "src0". "src-x" and "src.c" sort before
        // "src/" and so stay out. Both searches need the entries sorted by path bytes.
        const std::string first = std::string(dir) + "/";
        const std::string past = std::string(dir) + "0";  // '0' follows '/'
        auto cmp = [](const IndexEntry& e, const std::string& key) { return e.path < std::string_view(key); };
        lo = static_cast<std::size_t>(std::lower_bound(index.entries.begin(), index.entries.end(), first, cmp) -
                                      index.entries.begin());
        hi = static_cast<std::size_t>(std::lower_bound(index.entries.begin(), index.entries.end(), past, cmp) -
                                      index.entries.begin());
    }
    if (hi - lo != static_cast<std::size_t>(node->entry_count)) return std::nullopt;
    for (std::size_t i = lo; i < hi; ++i)
        if (index.entries[i].stage != 0 || index.entries[i].intent_to_add) return std::nullopt;
    return std::pair{lo, hi};
}

// Adds up the room for the whole range first, so one claim serves it and its entries lie side by
// side in the arena. If that claim is refused, nothing of the range is inserted.
void insert_from_index(const IndexFile& index, std::pair<std::size_t, std::size_t> range, HeadTreeCache& cache) {
    std::uint64_t bytes = 0;
    for (std::size_t i = range.first; i < range.second; ++i) {
        const std::size_t len = index.entries[i].path.size();
        if (len > UINT32_MAX) {  // refused one at a time
            cache.insert(index.entries[i].path, index.entries[i].id.data(), 0, 0);
            return;
        }
        bytes += HeadTreeCache::entry_footprint(len);
    }
    auto offset = cache.claim(range.second - range.first, bytes);
    if (!offset) return;
    for (std::size_t i = range.first; i < range.second; ++i) {
        const IndexEntry& e = index.entries[i];
        // The entry gets the index entry's own id as its HEAD id, so record_index_entry files the
        // stat data as clean.
        record_index_entry(*cache.place(*offset, e.path, e.id.data(), e.mode, path_hash(e.path)), e);
    }
}

// The same for a large range, cut into one piece per thread: each piece is one run of the
// arena, megabytes long, so no two threads fault in the same fresh huge page at once (each
// would clear a page of its own, and all but one be thrown away).
void insert_from_index_parallel(const IndexFile& index, std::pair<std::size_t, std::size_t> range,
                                HeadTreeCache& cache, unsigned worker_count) {
    constexpr std::size_t kMinPiece = 16384;
    const std::size_t n = range.second - range.first;
    // With 50,000 entries and 8 workers this gives 3 pieces, cut at 16,666 and 33,333. Below
    // 32,768 entries the calling thread does the work alone.
    const std::size_t pieces = std::min<std::size_t>(worker_count, n / kMinPiece);
    if (pieces <= 1) return insert_from_index(index, range, cache);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;)
            insert_from_index(index, {range.first + n * k / pieces, range.first + n * (k + 1) / pieces}, cache);
    };
    run_on_worker_threads(static_cast<unsigned>(pieces), work);
}

}  // namespace

// False does not prove a difference: an index without a valid cached id for its root gives false
// as well.
bool index_is_tree(const IndexFile& index, const git_oid& tree_id) {
    const auto all = vouched_range(index, "", tree_id);
    return all && all->first == 0 && all->second == index.entries.size();
}

// `index` and `taken` may be null. `taken` receives the index ranges whose entries were inserted
// with their stat data; the trees read from the object database bring none. After an error the
// cache may be partly filled.
std::expected<void, std::string> build_head_tree_cache(git_repository* repo, const std::string& repo_path,
                                                       const git_oid& tree_id, HeadTreeCache& cache,
                                                       unsigned worker_count, const IndexFile* index,
                                                       IndexRanges* taken) {
    if (taken) taken->clear();
    if (index) {
        if (auto all = vouched_range(*index, "", tree_id)) {
            insert_from_index_parallel(*index, *all, cache, worker_count);
            if (cache.overflowed()) return std::unexpected(std::string("tree cache is full"));
            if (taken) taken->push_back(*all);
            return {};
        }
    }
    TreeReader top;
    if (git_repository_odb(&top.odb, repo) < 0) return std::unexpected(last_git_message());
    std::deque<SubtreeItem> queue;
    auto root = top.read_tree(tree_id);
    if (!root) {
        git_odb_free(top.odb);
        return std::unexpected(root.error());
    }
    bool ok = for_each_raw_entry(static_cast<const unsigned char*>(git_odb_object_data(*root)),
                                 git_odb_object_size(*root), [&](const RawTreeEntry& e) {
                                     if (is_tree_mode(e.mode)) {
                                         SubtreeItem item{std::string(e.name), {}};
                                         git_oid_fromraw(&item.tree_id, e.id);
                                         // A folder the index vouches for is taken here: only
                                         // the trees to read go to the threads.
                                         if (const auto range = index ? vouched_range(*index, item.path, item.tree_id)
                                                                      : std::nullopt) {
                                             insert_from_index(*index, *range, cache);
                                             if (taken) taken->push_back(*range);
                                         } else {
                                             queue.push_back(std::move(item));
                                         }
                                     } else {
                                         cache.insert(e.name, e.id, e.mode, path_hash(e.name));
                                     }
                                     return true;
                                 });
    git_odb_object_free(*root);
    git_odb_free(top.odb);
    if (!ok) return std::unexpected(std::string("malformed tree object"));

    std::mutex queue_mutex;
    std::mutex error_mutex;
    std::string first_error;
    // A queued folder is never split, so more threads than folders would find nothing to do: 8
    // workers and 3 folders make 3 threads.
    const unsigned workers = std::max(1u, std::min<unsigned>(worker_count, static_cast<unsigned>(queue.size())));
    auto work = [&] {
        // Each thread reads through a repository handle and object database of its own instead of
        // sharing `repo`.
        RepoHandle own = RepoHandle::open(repo_path);
        TreeReader reader;
        if (!own || git_repository_odb(&reader.odb, own.get()) < 0) {
            std::lock_guard lock(error_mutex);
            if (first_error.empty()) first_error = "cannot open repository: " + last_git_message();
            return;
        }
        std::string path;
        for (;;) {
            SubtreeItem item;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) break;
                item = std::move(queue.front());
                queue.pop_front();
            }
            path = std::move(item.path);
            // After a failed folder the thread goes on with the next one; only the first error is
            // kept, and it fails the whole build.
            if (auto r = reader.flatten(item.tree_id, path, cache); !r) {
                std::lock_guard lock(error_mutex);
                if (first_error.empty()) first_error = r.error();
            }
        }
        git_odb_free(reader.odb);
    };
    if (!queue.empty()) run_on_worker_threads(workers, work);
    if (taken) std::sort(taken->begin(), taken->end());
    if (!first_error.empty()) return std::unexpected(first_error);
    if (cache.overflowed()) return std::unexpected(std::string("tree cache is full"));
    return {};
}

// Sorts the recorded stat data by what they vouch for: test_tracked_file takes a match with
// clean_stat as unchanged and a match with staged_stat as modified, without reading the file.
// Conflict stages leave index_mode alone, and where it is zero worktree_mode uses the mode from
// HEAD.
void record_index_entry(TreeCacheEntry& e, const IndexEntry& ie) {
    if (std::memcmp(ie.id.data(), e.head_id.data(), 20) == 0) {
        e.clean_stat = ie.stat;
        e.clean_present = true;
    } else {
        e.staged_stat = ie.stat;
        e.staged_present = true;
    }
    if (ie.stage == 0) {
        e.index_mode = ie.mode;
        // Left out of the working tree on purpose (sparse checkout), or promised unchanged
        // (assume-unchanged): git does not look at the file.
        if (ie.skip_worktree || ie.assume_unchanged) e.settled_by_index = true;
    }
}

}  // namespace git_logic::status
