#pragma once
// Live history walks kept between pages, so that scrolling continues a walk instead of walking
// again from the start commit. A walk is keyed by its start commit and the last id it handed out
// (the page token the next page will carry); the token itself stays a plain commit id.
#include <git2.h>

#include <cstddef>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "git_logic/history/history_walk.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::history {

// One history walk that has yielded a page and one commit beyond it. It owns a repository over
// the caller's object database (not the caller's handle, which dies with the call); the walk and
// the commits it holds go before that repository.
struct LiveHistoryWalk {
    repository::RepositoryHandle repository;
    std::optional<HistoryWalk> walk;
    shared_contracts::ObjectId start;
    shared_contracts::ObjectId last_handed_out;
    HistoryWalk::Step lookahead;  // what the walk yielded after the page: the next page's first
};

// A few live walks, least recently used evicted first. Safe to share between threads: a walk is
// taken out while a page uses it, so two pages never step one walk at the same time.
// Freeing a walk that went deep costs as much as a few pages (one node per commit it met), so
// walks that are dropped or have ended are freed on a thread of the cache's own, started on first
// need and joined when the cache goes.
class HistoryWalkCache {
public:
    static constexpr std::size_t kDefaultCapacity = 4;
    explicit HistoryWalkCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    ~HistoryWalkCache();
    HistoryWalkCache(const HistoryWalkCache&) = delete;
    HistoryWalkCache& operator=(const HistoryWalkCache&) = delete;

    // The walk from `start` whose last handed-out id is `last`, removed from the cache; null when none.
    std::unique_ptr<LiveHistoryWalk> take(const shared_contracts::ObjectId& start,
                                          const shared_contracts::ObjectId& last);
    // Keeps a walk as the most recently used one, replacing one with the same key.
    void put(std::unique_ptr<LiveHistoryWalk> walk);
    // Frees a walk on the cache's thread.
    void retire(std::unique_ptr<LiveHistoryWalk> walk);
    std::size_t size() const;
    void clear();

private:
    using WalkList = std::list<std::unique_ptr<LiveHistoryWalk>>;
    void retire_locked(WalkList&& walks);  // mutex_ held

    mutable std::mutex mutex_;
    std::size_t capacity_;
    WalkList walks_;  // most recent first
    WalkList retired_;
    std::condition_variable_any wake_;
    std::jthread freer_;  // last member: stopped and joined first
};

using HistoryWalkCacheHandle = std::shared_ptr<HistoryWalkCache>;

}  // namespace git_logic::history
