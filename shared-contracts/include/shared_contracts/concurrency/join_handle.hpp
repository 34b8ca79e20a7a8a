#pragma once
// JoinHandle<T>: a job running on a thread of its own, and its result or the exception
// that ended it.
//
//   auto job = spawn_job([] { return compute(); });     // or [](std::stop_token) {...}
//   std::expected<int, JoinError> r = job.join();
//   // r.error().to_string(): "task 7 panicked with message \"boom\""
//
// An exception thrown by the job never leaves its thread: it becomes a JoinError naming
// the job by a process-wide numeric id. A job that could not be started at all (no
// thread could be created) reports "task N was cancelled".
// Destroying a handle whose job still runs asks the job to stop and waits for it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "shared_contracts/concurrency/waker.hpp"
#include "shared_contracts/debug_format.hpp"

namespace shared_contracts::concurrency {

class Mailbox;

struct JoinError {
    enum class Kind {
        Panicked,   // the job threw
        Cancelled,  // the job never ran
    };
    std::uint64_t task_id = 0;
    Kind kind = Kind::Panicked;
    std::optional<std::string> message;  // the exception's text, when it carried one

    std::string to_string() const {
        std::string text = "task " + std::to_string(task_id);
        if (kind == Kind::Cancelled) return text + " was cancelled";
        if (message) return text + " panicked with message " + quote_debug(*message);
        return text + " panicked";
    }
};

// The text an exception carries: what() of a std::exception, or a thrown string.
inline std::optional<std::string> exception_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::optional<std::string>(s) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

namespace detail {

inline std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

template <class T>
class JoinState {
public:
    explicit JoinState(std::uint64_t id) : id_(id) {}

    std::uint64_t id() const { return id_; }

    void finish(std::expected<T, JoinError> result) {
        std::lock_guard lock(mutex_);
        result_.emplace(std::move(result));
        cv_.notify_all();
        wakers_.wake_all();
    }

    bool finished() const {
        std::lock_guard lock(mutex_);
        return result_.has_value() || taken_;
    }

    // The result once finished; nothing while the job runs. A result can be taken once;
    // taking it again reports the job as cancelled.
    std::optional<std::expected<T, JoinError>> try_take() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    std::expected<T, JoinError> take() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return result_.has_value() || taken_; });
        return *take_locked();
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
    std::optional<std::expected<T, JoinError>> take_locked() {
        if (result_) {
            auto r = std::move(*result_);
            result_.reset();
            taken_ = true;
            return r;
        }
        if (taken_) return std::expected<T, JoinError>(std::unexpect, JoinError{id_, JoinError::Kind::Cancelled, {}});
        return std::nullopt;
    }

    const std::uint64_t id_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<std::expected<T, JoinError>> result_;
    bool taken_ = false;
    WakerList wakers_;
};

}  // namespace detail

template <class T>
class JoinHandle {
    static_assert(!std::is_void_v<T>, "a job returns a value; use Unit for none");

public:
    JoinHandle() = default;
    JoinHandle(std::shared_ptr<detail::JoinState<T>> state, std::jthread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~JoinHandle() { release(); }

    bool valid() const { return state_ != nullptr; }
    std::uint64_t id() const { return state_ ? state_->id() : 0; }
    bool is_finished() const { return state_ && state_->finished(); }

    // Asks a job that takes a std::stop_token to stop; it decides when.
    void request_stop() { thread_.request_stop(); }

    // Waits for the job and gives its result, or the JoinError of its exception.
    std::expected<T, JoinError> join() {
        auto result = state_->take();
        if (thread_.joinable()) thread_.join();
        return result;
    }

    // Never waits: the result once the job has finished.
    std::optional<std::expected<T, JoinError>> try_join() {
        auto result = state_->try_take();
        if (result && thread_.joinable()) thread_.join();
        return result;
    }

private:
    friend class Mailbox;

    void release() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        state_.reset();
    }

    std::shared_ptr<detail::JoinState<T>> state_;
    std::jthread thread_;
};

namespace detail {
template <class F>
auto invoke_job(F& f, std::stop_token stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return std::invoke(f, std::move(stop));
    } else {
        return std::invoke(f);
    }
}
template <class F>
using job_result_t = decltype(invoke_job(std::declval<F&>(), std::stop_token{}));
}  // namespace detail

// Starts `job` on a new thread. `job` takes no argument or a std::stop_token.
template <class F>
JoinHandle<detail::job_result_t<std::decay_t<F>>> spawn_job(F&& job) {
    using Fn = std::decay_t<F>;
    using T = detail::job_result_t<Fn>;
    auto state = std::make_shared<detail::JoinState<T>>(detail::next_task_id());
    try {
        std::jthread thread([state, fn = Fn(std::forward<F>(job))](std::stop_token stop) mutable {
            std::optional<std::expected<T, JoinError>> result;
            {
                // The job and everything it captured are released before its result is
                // delivered, so whoever takes the result sees those copies gone.
                Fn local = std::move(fn);
                try {
                    result.emplace(std::in_place, detail::invoke_job(local, std::move(stop)));
                } catch (...) {
                    result.emplace(std::unexpect,
                                   JoinError{state->id(), JoinError::Kind::Panicked,
                                             exception_message(std::current_exception())});
                }
            }
            state->finish(std::move(*result));
        });
        return JoinHandle<T>(std::move(state), std::move(thread));
    } catch (const std::system_error&) {
        state->finish(std::unexpected(JoinError{state->id(), JoinError::Kind::Cancelled, {}}));
        return JoinHandle<T>(std::move(state), std::jthread{});
    }
}

}  // namespace shared_contracts::concurrency
