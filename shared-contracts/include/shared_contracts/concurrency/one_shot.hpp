#pragma once
// OneShot<T>: a signal that fires at most once, optionally carrying a value.
//
//   auto [tx, rx] = one_shot();          // OneShot<Unit>: a bare signal
//   std::move(tx).send();                // or let tx go: the receiver then sees Closed
//   rx.try_recv();  // value: fired; Empty: not fired yet; Closed: sender gone without firing
//
// Once the receiver has delivered the value or reported the sender gone, it is spent:
// every later receive reports Closed, as if the sender were gone.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "shared_contracts/concurrency/channel_errors.hpp"
#include "shared_contracts/concurrency/waker.hpp"

namespace shared_contracts::concurrency {

class Mailbox;

// The value of a signal that carries none.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

// The shared core of one signal. Used through OneShotSender / OneShotReceiver.
template <class T = Unit>
class OneShot {
public:
    std::expected<void, SendError> fire(T&& value) {
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
        if (!receiver_alive_) return std::unexpected(SendError::Closed);
        value_.emplace(std::move(value));
        cv_.notify_all();
        wakers_.wake_all();
        return {};
    }

    void drop_sender() {
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
        cv_.notify_all();
        wakers_.wake_all();
    }

    void drop_receiver() {
        std::optional<T> discarded;
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        discarded.swap(value_);
    }

    bool receiver_alive() const {
        std::lock_guard lock(mutex_);
        return receiver_alive_;
    }

    std::expected<T, TryRecvError> try_take() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    std::expected<T, RecvError> take(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return value_.has_value() || !sender_alive_ || spent_; });
        auto taken = take_locked();
        if (taken) return std::move(*taken);
        if (taken.error() == TryRecvError::Closed) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Stopped);
    }

    void add_waker(std::shared_ptr<Waker> waker) {
        std::lock_guard lock(mutex_);
        wakers_.add(std::move(waker));
    }
    void remove_waker(const Waker* waker) {
        std::lock_guard lock(mutex_);
        wakers_.remove(waker);
    }

private:
    std::expected<T, TryRecvError> take_locked() {
        if (value_) {
            T value = std::move(*value_);
            value_.reset();
            spent_ = true;
            return value;
        }
        if (spent_ || !sender_alive_) {
            spent_ = true;
            return std::unexpected(TryRecvError::Closed);
        }
        return std::unexpected(TryRecvError::Empty);
    }

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<T> value_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
    bool spent_ = false;
    detail::WakerList wakers_;
};

template <class T = Unit>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<OneShot<T>> core) : core_(std::move(core)) {}
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    OneShotSender(OneShotSender&& other) noexcept : core_(std::move(other.core_)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneShotSender() { reset(); }

    // Fires the signal and gives up the sender. Closed when the receiver is gone or this
    // sender was already used.
    std::expected<void, SendError> send(T value = T{}) && {
        if (!core_) return std::unexpected(SendError::Closed);
        auto core = std::move(core_);
        return core->fire(std::move(value));
    }

    // Gives up the sender without firing: the receiver sees Closed.
    void reset() {
        if (core_) {
            core_->drop_sender();
            core_.reset();
        }
    }

    explicit operator bool() const { return core_ != nullptr; }
    bool is_closed() const { return !core_ || !core_->receiver_alive(); }

private:
    std::shared_ptr<OneShot<T>> core_;
};

template <class T = Unit>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<OneShot<T>> core) : core_(std::move(core)) {}
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    OneShotReceiver(OneShotReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneShotReceiver() { reset(); }

    void reset() {
        if (core_) {
            core_->drop_receiver();
            core_.reset();
        }
    }

    explicit operator bool() const { return core_ != nullptr; }

    // Never waits. The value when fired; Empty when not fired yet; Closed when the sender
    // went without firing, or the receiver is spent.
    std::expected<T, TryRecvError> try_recv() {
        if (!core_) return std::unexpected(TryRecvError::Closed);
        return core_->try_take();
    }

    // Waits for the value or the sender's end; Stopped when `stop` fires first.
    std::expected<T, RecvError> recv(std::stop_token stop = {}) {
        if (!core_) return std::unexpected(RecvError::Closed);
        return core_->take(std::move(stop));
    }

private:
    friend class Mailbox;
    std::shared_ptr<OneShot<T>> core_;
};

template <class T = Unit>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto core = std::make_shared<OneShot<T>>();
    return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace shared_contracts::concurrency
