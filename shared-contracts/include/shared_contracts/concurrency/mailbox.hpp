#pragma once
// Mailbox: one thread waits on several sources at once (queues, one-shots, jobs) and
// handles exactly one event per wait.
//
//   Mailbox box;                                   // fixed priority: order of registration
//   box.on_queue(control_rx, [&](Signal s) {...})  // looked at first
//      .on_queue(command_rx, [&](Command c) {...}, [&] { /* closed and drained */ })
//      .on_join(operation, [&](auto result) {...});
//   box.wait(stop_token);                          // runs one handler, returns its index
//
//   Mailbox box = Mailbox::random_start(seed);     // the first source looked at is drawn
//                                                  // anew on every poll, the others follow
//                                                  // in registration order, wrapping round
//
// Taking an item is one atomic step of its source, so an item is either handed to a
// handler or stays where it was: a wait that ends for another reason loses nothing.
// Handlers run on the waiting thread with no lock held.
//
// A queue source is ready with an item, or once it is closed and drained: with an
// on_closed handler that handler runs and ends the wait; without one the source is just
// disabled for the rest of this mailbox's life. A one-shot source is ready when fired
// (handler gets the value) and when its sender is gone or it is spent (handler gets
// nothing); it is never disabled. A job source is ready once the job has finished;
// it is disabled after its handler ran.
//
// The sources must outlive the mailbox. Build a mailbox for each wait, or keep one for
// a loop of waits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <utility>
#include <vector>

#include "shared_contracts/concurrency/bounded_queue.hpp"
#include "shared_contracts/concurrency/join_handle.hpp"
#include "shared_contracts/concurrency/one_shot.hpp"
#include "shared_contracts/concurrency/waker.hpp"

namespace shared_contracts::concurrency {

class Mailbox {
public:
    // Fixed priority: sources are looked at in registration order on every poll.
    Mailbox() : waker_(std::make_shared<Waker>()) {}

    // Random start, drawn from a generator seeded with `seed` (inject it for repeatable tests).
    static Mailbox random_start(std::uint64_t seed) {
        Mailbox box;
        box.random_.emplace(seed);
        return box;
    }
    // Random start with a seed from the system's entropy source.
    static Mailbox random_start() { return random_start((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()); }

    Mailbox(Mailbox&&) noexcept = default;
    Mailbox& operator=(Mailbox&&) = delete;
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox() {
        for (auto& b : branches_) {
            if (b.unregister) b.unregister();
        }
    }

    template <class T, class OnItem>
    Mailbox& on_queue(QueueReceiver<T>& rx, OnItem on_item) {
        return add_queue(rx, std::move(on_item), std::function<void()>{});
    }

    template <class T, class OnItem, class OnClosed>
    Mailbox& on_queue(QueueReceiver<T>& rx, OnItem on_item, OnClosed on_closed) {
        return add_queue(rx, std::move(on_item), std::function<void()>(std::move(on_closed)));
    }

    // on_fire(std::optional<T>): the value, or nothing when the sender is gone or spent.
    template <class T, class OnFire>
    Mailbox& on_one_shot(OneShotReceiver<T>& rx, OnFire on_fire) {
        auto core = rx.core_;
        if (!core) core = closed_one_shot<T>();
        core->add_waker(waker_);
        branches_.push_back(Branch{
            [core, on_fire = std::move(on_fire)]() mutable {
                auto r = core->try_take();
                if (r) {
                    on_fire(std::optional<T>(std::move(*r)));
                    return Poll::Fired;
                }
                if (r.error() == TryRecvError::Closed) {
                    on_fire(std::optional<T>());
                    return Poll::Fired;
                }
                return Poll::Pending;
            },
            [core, w = waker_.get()] { core->remove_waker(w); }, true});
        return *this;
    }

    // on_done(std::expected<T, JoinError>)
    template <class T, class OnDone>
    Mailbox& on_join(JoinHandle<T>& job, OnDone on_done) {
        auto state = job.state_;
        if (!state) {
            branches_.push_back(Branch{[] { return Poll::Disabled; }, {}, false});
            return *this;
        }
        state->add_waker(waker_);
        branches_.push_back(Branch{
            [state, on_done = std::move(on_done)]() mutable {
                auto r = state->try_take();
                if (!r) return Poll::Pending;
                on_done(std::move(*r));
                return Poll::FiredAndDisabled;
            },
            [state, w = waker_.get()] { state->remove_waker(w); }, true});
        return *this;
    }

    // Waits until a source is ready, runs its handler and returns its index (registration
    // order). Nothing when `stop` was requested or no source is left enabled.
    std::optional<std::size_t> wait(std::stop_token stop = {}) {
        for (;;) {
            if (stop.stop_requested()) return std::nullopt;
            const auto seen = waker_->generation();
            if (auto fired = poll()) return fired;
            if (enabled_count() == 0) return std::nullopt;
            if (!waker_->wait_changed(seen, stop)) return std::nullopt;
        }
    }

    // As wait, also giving up at `deadline`.
    std::optional<std::size_t> wait_until(std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop = {}) {
        for (;;) {
            if (stop.stop_requested()) return std::nullopt;
            const auto seen = waker_->generation();
            if (auto fired = poll()) return fired;
            if (enabled_count() == 0) return std::nullopt;
            if (!waker_->wait_changed_until(seen, deadline, stop)) return poll();
        }
    }

    // One look at every enabled source without waiting; runs at most one handler.
    std::optional<std::size_t> poll() {
        const std::size_t n = branches_.size();
        if (n == 0) return std::nullopt;
        std::size_t start = 0;
        if (random_) start = std::uniform_int_distribution<std::size_t>(0, n - 1)(*random_);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (start + k) % n;
            Branch& b = branches_[i];
            if (!b.enabled) continue;
            switch (b.poll()) {
                case Poll::Pending: break;
                case Poll::Fired: return i;
                case Poll::FiredAndDisabled: b.enabled = false; return i;
                case Poll::Disabled: b.enabled = false; break;
            }
        }
        return std::nullopt;
    }

    std::size_t enabled_count() const {
        std::size_t n = 0;
        for (const auto& b : branches_) n += b.enabled ? 1 : 0;
        return n;
    }

private:
    enum class Poll { Pending, Fired, FiredAndDisabled, Disabled };
    struct Branch {
        std::function<Poll()> poll;
        std::function<void()> unregister;
        bool enabled = true;
    };

    template <class T>
    static std::shared_ptr<OneShot<T>> closed_one_shot() {
        auto core = std::make_shared<OneShot<T>>();
        core->drop_sender();
        return core;
    }

    template <class T, class OnItem>
    Mailbox& add_queue(QueueReceiver<T>& rx, OnItem on_item, std::function<void()> on_closed) {
        auto core = rx.queue_;
        if (!core) {
            // An empty receiver is closed from the start.
            if (on_closed) {
                branches_.push_back(Branch{[on_closed]() { on_closed(); return Poll::FiredAndDisabled; }, {}, true});
            } else {
                branches_.push_back(Branch{[] { return Poll::Disabled; }, {}, false});
            }
            return *this;
        }
        core->add_waker(waker_);
        branches_.push_back(Branch{
            [core, on_item = std::move(on_item), on_closed = std::move(on_closed)]() mutable {
                auto r = core->try_pop();
                if (r) {
                    on_item(std::move(*r));
                    return Poll::Fired;
                }
                if (r.error() == TryRecvError::Empty) return Poll::Pending;
                if (on_closed) {
                    on_closed();
                    return Poll::FiredAndDisabled;
                }
                return Poll::Disabled;
            },
            [core, w = waker_.get()] { core->remove_waker(w); }, true});
        return *this;
    }

    std::shared_ptr<Waker> waker_;
    std::optional<std::mt19937_64> random_;
    std::vector<Branch> branches_;
};

}  // namespace shared_contracts::concurrency
