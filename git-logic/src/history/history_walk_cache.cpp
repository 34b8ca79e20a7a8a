/*
 * Keeps paused history walks, found again by start commit and last id handed out, and frees
 * unwanted ones on a background thread. take() moves a walk out, so the cache no longer holds it
 * while a caller steps it, and put() returns it under its new last id. One mutex guards both the
 * kept and the retired list.
 */
#include "git_logic/history/history_walk_cache.hpp"

namespace git_logic::history {

namespace {
bool same_key(const LiveHistoryWalk& walk, const shared_contracts::ObjectId& start,
              const shared_contracts::ObjectId& last) {
    return walk.start == start && walk.last_handed_out == last;
}
}  // namespace

HistoryWalkCache::~HistoryWalkCache() {
    // The thread uses this object's mutex and lists, so it is joined before they go; after the
    // stop request it still frees what is queued.
    if (freer_.joinable()) {
        freer_.request_stop();
        freer_.join();
    }
}

std::unique_ptr<LiveHistoryWalk> HistoryWalkCache::take(const shared_contracts::ObjectId& start,
                                                         const shared_contracts::ObjectId& last) {
    std::lock_guard lock(mutex_);
    for (auto it = walks_.begin(); it != walks_.end(); ++it) {
        if (same_key(**it, start, last)) {
            auto found = std::move(*it);
            walks_.erase(it);
            return found;
        }
    }
    return nullptr;
}

void HistoryWalkCache::put(std::unique_ptr<LiveHistoryWalk> walk) {
    if (!walk) return;
    std::lock_guard lock(mutex_);
    WalkList dropped;
    for (auto it = walks_.begin(); it != walks_.end(); ++it) {
        if (same_key(**it, walk->start, walk->last_handed_out)) {
            dropped.splice(dropped.end(), walks_, it);
            break;
        }
    }
    // The front is the newest: with capacity 2 and walks B, A, putting C leaves C, B and drops A.
    walks_.push_front(std::move(walk));
    while (walks_.size() > capacity_) dropped.splice(dropped.end(), walks_, std::prev(walks_.end()));
    retire_locked(std::move(dropped));
}

void HistoryWalkCache::retire(std::unique_ptr<LiveHistoryWalk> walk) {
    if (!walk) return;
    WalkList one;
    one.push_back(std::move(walk));
    std::lock_guard lock(mutex_);
    retire_locked(std::move(one));
}

// Call with mutex_ held. The thread starts with the first retired walk.
void HistoryWalkCache::retire_locked(WalkList&& walks) {
    if (walks.empty()) return;
    retired_.splice(retired_.end(), walks);
    if (!freer_.joinable()) {
        freer_ = std::jthread([this](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            for (;;) {
                wake_.wait(lock, stop, [this] { return !retired_.empty(); });
                if (retired_.empty()) return;  // stopped; nothing left to free
                WalkList batch;
                // The batch is taken under the lock and destroyed outside it, so take() and put()
                // need not wait for long frees.
                batch.swap(retired_);
                lock.unlock();
                batch.clear();
                lock.lock();
            }
        });
    }
    wake_.notify_one();
}

std::size_t HistoryWalkCache::size() const {
    std::lock_guard lock(mutex_);
    return walks_.size();
}

void HistoryWalkCache::clear() {
    std::lock_guard lock(mutex_);
    retire_locked(std::move(walks_));
    walks_.clear();
}

}  // namespace git_logic::history
