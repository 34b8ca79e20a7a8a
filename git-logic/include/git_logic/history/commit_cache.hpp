#pragma once
// The per-repository cache of commit records: an LRU map of shared, immutable CachedCommit
// values behind a read-write lock. The repository context creates one and lends it to every
// reader; it is only ever locked exclusively (a lookup changes the recency order), briefly,
// and never while libgit2 reads objects.
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "git_logic/history/lru_map.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::history {

using SharedCommit = std::shared_ptr<const shared_contracts::CachedCommit>;
using CommitLruMap = LruMap<shared_contracts::ObjectId, SharedCommit>;

class CommitCache {
public:
    static constexpr std::size_t kDefaultCapacity = 5000;

    explicit CommitCache(std::size_t capacity = kDefaultCapacity) : map_(capacity) {}

    // Runs `f` on the map under the exclusive lock (blocking) and returns its result.
    template <class F>
    decltype(auto) with_exclusive(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(map_);
    }

    // Puts records straight into the cache (the rewording operation does this for the
    // commits it creates); each becomes the most recently used.
    void put(const shared_contracts::ObjectId& id, SharedCommit record) {
        with_exclusive([&](CommitLruMap& map) { map.put(id, std::move(record)); });
    }

    std::size_t size() {
        return with_exclusive([](CommitLruMap& map) { return map.size(); });
    }

private:
    std::shared_mutex mutex_;
    CommitLruMap map_;
};

using CommitCacheHandle = std::shared_ptr<CommitCache>;

inline CommitCacheHandle make_commit_cache(std::size_t capacity = CommitCache::kDefaultCapacity) {
    return std::make_shared<CommitCache>(capacity);
}

}  // namespace git_logic::history
