#pragma once
// The progress a checkout reports: at most one message per 50 ms, whatever libgit2 calls.
// The throttle is a plain state machine fed with the caller's clock readings.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "git_logic/repository/progress.hpp"
#include "shared_contracts/operation_records.hpp"

namespace git_logic::worktree {

inline constexpr std::chrono::milliseconds kCheckoutProgressInterval{50};

class CheckoutProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // `start` counts as the last accepted call: nothing is accepted in the first 50 ms.
    explicit CheckoutProgressThrottle(Clock::time_point start) : last_accepted_(start) {}

    // True, and `now` becomes the last accepted call, when 50 ms have passed since the last one.
    bool accept(Clock::time_point now);

private:
    Clock::time_point last_accepted_;
};

// The step of one accepted callback: nothing when total is 0; "Checking out" with the last
// path component (empty when the path is not UTF-8), or "Checking out files" without a path.
std::optional<shared_contracts::OperationProgress> checkout_progress_step(const char* path, std::size_t completed,
                                                                          std::size_t total);

// The state of one checkout's progress callback (libgit2's payload).
struct CheckoutProgressState {
    CheckoutProgressThrottle throttle;
    shared_contracts::OperationMetadata metadata;
    const repository::StatusSender* status_sender = nullptr;
    // Told of every step, unthrottled (a caller with a throttle of its own: a clone's bar).
    std::function<void(std::size_t completed, std::size_t total)> each_step;

    // One libgit2 callback at `now`: throttled, built and sent without waiting; a failed
    // send is logged and dropped. True when a message was handed to the channel.
    bool on_progress(const char* path, std::size_t completed, std::size_t total, CheckoutProgressThrottle::Clock::time_point now);
};

// The libgit2 callback; `payload` is a CheckoutProgressState. Never throws.
void checkout_progress_callback(const char* path, std::size_t completed_steps, std::size_t total_steps, void* payload);

}  // namespace git_logic::worktree
