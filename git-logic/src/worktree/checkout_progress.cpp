/*
 * Turns libgit2's checkout progress calls into Busy status messages. The callback recovers its
 * state from the payload, runs the per-step hook, then hands the counts to the state, which asks
 * the throttle, builds a progress record and tries to send it. The throttle's last accepted time
 * carries over between calls.
 */
#include "git_logic/worktree/checkout_progress.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

namespace sc = shared_contracts;

bool CheckoutProgressThrottle::accept(Clock::time_point now) {
    // A gap of exactly the interval passes. A refused call leaves the stored time alone, so a
    // steady stream of calls cannot postpone the next acceptance.
    if (now - last_accepted_ < kCheckoutProgressInterval) return false;
    last_accepted_ = now;
    return true;
}

namespace {
std::uint32_t clamp_u32(std::size_t v) {
    // libgit2's counts are cut to 32 bits as the status record holds them.
    return static_cast<std::uint32_t>(v & std::numeric_limits<std::uint32_t>::max());
}
}  // namespace

std::optional<sc::OperationProgress> checkout_progress_step(const char* path, std::size_t completed, std::size_t total) {
    if (total == 0) return std::nullopt;
    sc::progress_step::FileCheckout step;
    if (path != nullptr) {
        step.label = "Checking out";
        const std::string_view p(path);
        // A name that is not UTF-8 leaves file_name unset, while the label and counts are still
        // reported.
        if (repository::is_valid_utf8(p)) {
            const auto slash = p.rfind('/');
            // For "src/ui/a.txt" this keeps "a.txt"; a path without a slash is kept whole.
            step.file_name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
        }
    } else {
        step.label = "Checking out files";
    }
    return sc::OperationProgress{std::move(step), clamp_u32(completed), clamp_u32(total)};
}

bool CheckoutProgressState::on_progress(const char* path, std::size_t completed, std::size_t total,
                                        CheckoutProgressThrottle::Clock::time_point now) {
    // Asked before anything is built, so an accepted slot is spent even if the total is zero or
    // the send fails.
    if (!throttle.accept(now)) return false;
    auto progress = checkout_progress_step(path, completed, total);
    if (!progress || status_sender == nullptr) return false;
    auto sent = status_sender->try_send(sc::processor_status::Busy{metadata, std::move(*progress)});
    if (!sent) {
        write_ops_logger().warn("Failed to send checkout progress status: {}",
                                sc::concurrency::to_string(sent.error()));
        return false;
    }
    return true;
}

void checkout_progress_callback(const char* path, std::size_t completed_steps, std::size_t total_steps,
                                void* payload) {
    try {
        auto* state = static_cast<CheckoutProgressState*>(payload);
        if (state == nullptr) return;
        // Runs ahead of the throttle, so it sees steps that on_progress drops; if it throws, this
        // step's status is skipped too.
        if (state->each_step) state->each_step(completed_steps, total_steps);
        if (state->status_sender != nullptr)
            state->on_progress(path, completed_steps, total_steps, CheckoutProgressThrottle::Clock::now());
    } catch (...) {
        // Progress is best effort; nothing may cross the library's callback.
    }
}

}  // namespace git_logic::worktree
