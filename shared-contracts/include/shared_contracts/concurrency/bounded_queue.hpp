#pragma once
// BoundedQueue<T>: a multi-producer, single-consumer channel with a fixed capacity.
//
//   auto [tx, rx] = bounded_queue<Command>(100);
//   tx.try_send(cmd);               // Full or Closed, never waits
//   tx.send(cmd, stop_token);       // waits for room; Closed or Stopped
//   rx.try_recv();                  // Empty or Closed, never waits
//   rx.recv(stop_token);            // waits; Closed or Stopped
//
// Senders are copyable; the queue closes for the receiver when the last sender is gone,
// but every item buffered before that is still delivered (Closed comes only once the
// buffer is empty). Dropping the receiver, or calling close() on it, makes every later
// send fail with Closed; close() keeps the buffered items for the receiver to drain.
// A receive is one atomic step under the queue's lock, so two threads racing to take
// items (or a select racing a plain receive) never lose an item.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "shared_contracts/concurrency/channel_errors.hpp"
#include "shared_contracts/concurrency/waker.hpp"

namespace shared_contracts::concurrency {

class Mailbox;

// The shared core of one queue. Used through QueueSender / QueueReceiver.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    std::size_t capacity() const { return capacity_; }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::expected<void, TrySendError> try_push(T&& value) {
        std::lock_guard lock(mutex_);
        if (!receiver_open_) return std::unexpected(TrySendError::Closed);
        if (items_.size() >= capacity_) return std::unexpected(TrySendError::Full);
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        wakers_.wake_all();
        return {};
    }

    std::expected<void, SendError> push(T&& value, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        bool ready = not_full_.wait(lock, stop,
                                    [&] { return !receiver_open_ || items_.size() < capacity_; });
        if (!receiver_open_) return std::unexpected(SendError::Closed);
        if (!ready) return std::unexpected(SendError::Stopped);
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        wakers_.wake_all();
        return {};
    }

    std::expected<T, TryRecvError> try_pop() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    std::expected<T, RecvError> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, stop, [&] { return !items_.empty() || drained_closed_locked(); });
        auto taken = take_locked();
        if (taken) return std::move(*taken);
        if (taken.error() == TryRecvError::Closed) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Stopped);
    }

    bool is_closed_for_senders() const {
        std::lock_guard lock(mutex_);
        return !receiver_open_;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ == 0) {
            not_empty_.notify_all();
            wakers_.wake_all();
        }
    }

    // The receiver stops accepting items; buffered ones stay for it to drain.
    void close_receiving() {
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        not_full_.notify_all();
        not_empty_.notify_all();
        wakers_.wake_all();
    }

    // The receiver is gone: nothing buffered can be delivered any more.
    void drop_receiver() {
        std::deque<T> discarded;
        {
            std::lock_guard lock(mutex_);
            receiver_open_ = false;
            discarded.swap(items_);
            not_full_.notify_all();
        }
        // `discarded` is destroyed outside the lock: an item's destructor may touch other queues.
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
    bool drained_closed_locked() const { return items_.empty() && (senders_ == 0 || !receiver_open_); }

    std::expected<T, TryRecvError> take_locked() {
        if (!items_.empty()) {
            T value = std::move(items_.front());
            items_.pop_front();
            not_full_.notify_one();
            return value;
        }
        if (senders_ == 0 || !receiver_open_) return std::unexpected(TryRecvError::Closed);
        return std::unexpected(TryRecvError::Empty);
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any not_empty_;
    std::condition_variable_any not_full_;
    std::deque<T> items_;
    std::size_t senders_ = 0;
    bool receiver_open_ = true;
    detail::WakerList wakers_;
};

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {
        if (queue_) queue_->add_sender();
    }
    QueueSender(const QueueSender& other) : QueueSender(other.queue_) {}
    QueueSender(QueueSender&& other) noexcept : queue_(std::move(other.queue_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(queue_, other.queue_);
        return *this;
    }
    ~QueueSender() { reset(); }

    // Gives up this sender; when it was the last one the receiver sees Closed once drained.
    void reset() {
        if (queue_) {
            queue_->drop_sender();
            queue_.reset();
        }
    }

    explicit operator bool() const { return queue_ != nullptr; }

    // Never waits: Full when every slot is taken, Closed when the receiver is gone.
    // A released (empty) sender reports Closed.
    std::expected<void, TrySendError> try_send(T value) const {
        if (!queue_) return std::unexpected(TrySendError::Closed);
        return queue_->try_push(std::move(value));
    }

    // Waits for room. Closed when the receiver is gone, Stopped when `stop` fires first.
    std::expected<void, SendError> send(T value, std::stop_token stop = {}) const {
        if (!queue_) return std::unexpected(SendError::Closed);
        return queue_->push(std::move(value), std::move(stop));
    }

    bool is_closed() const { return !queue_ || queue_->is_closed_for_senders(); }
    std::size_t capacity() const { return queue_ ? queue_->capacity() : 0; }

private:
    std::shared_ptr<BoundedQueue<T>> queue_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    QueueReceiver(QueueReceiver&& other) noexcept : queue_(std::move(other.queue_)) {}
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~QueueReceiver() { reset(); }

    // Drops the receiver; buffered items are discarded and senders see Closed.
    void reset() {
        if (queue_) {
            queue_->drop_receiver();
            queue_.reset();
        }
    }

    explicit operator bool() const { return queue_ != nullptr; }

    // Never waits. Empty: nothing yet. Closed: drained and no item can arrive any more.
    std::expected<T, TryRecvError> try_recv() {
        if (!queue_) return std::unexpected(TryRecvError::Closed);
        return queue_->try_pop();
    }

    // Waits for an item. Closed once drained after the last sender went (or after close()).
    std::expected<T, RecvError> recv(std::stop_token stop = {}) {
        if (!queue_) return std::unexpected(RecvError::Closed);
        return queue_->pop(std::move(stop));
    }

    // Refuses further sends; items already buffered can still be received.
    void close() {
        if (queue_) queue_->close_receiving();
    }

    std::size_t size() const { return queue_ ? queue_->size() : 0; }
    std::size_t capacity() const { return queue_ ? queue_->capacity() : 0; }

private:
    friend class Mailbox;
    std::shared_ptr<BoundedQueue<T>> queue_;
};

// A new queue; a capacity of 0 is taken as 1.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto core = std::make_shared<BoundedQueue<T>>(capacity);
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace shared_contracts::concurrency
