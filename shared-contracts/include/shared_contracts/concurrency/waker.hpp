#pragma once
// Wake-up plumbing shared by the queue, the one-shot and the join handle, so that one
// thread can wait on several of them at once (see mailbox.hpp).
//
// A Waker is a generation counter behind a mutex. A source bumps it after every change a
// waiter may care about (an item pushed, a sender gone, a job finished). The waiter reads
// the generation, polls its sources and sleeps only while the generation is unchanged, so
// a change that happens between the poll and the sleep is never missed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace shared_contracts::concurrency {

class Waker {
public:
    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    void wake() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        cv_.notify_all();
    }

    // Sleeps until the generation differs from `seen`. False when stop was requested first.
    bool wait_changed(std::uint64_t seen, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return cv_.wait(lock, stop, [&] { return generation_ != seen; });
    }

    // As wait_changed, also ending at `deadline`. False on stop or time-out.
    bool wait_changed_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, stop, deadline, [&] { return generation_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::uint64_t generation_ = 0;
};

namespace detail {

// The wakers registered with one source. Guarded by the source's own mutex; wake_all is
// called with that mutex held (lock order: source, then waker; a waiter never holds its
// waker's mutex while it polls a source).
class WakerList {
public:
    void add(std::shared_ptr<Waker> waker) { wakers_.push_back(std::move(waker)); }

    void remove(const Waker* waker) {
        std::erase_if(wakers_, [&](const std::shared_ptr<Waker>& w) { return w.get() == waker; });
    }

    void wake_all() const {
        for (const auto& w : wakers_) w->wake();
    }

private:
    std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace detail
}  // namespace shared_contracts::concurrency
