#pragma once
// JobFrame: runs one blocking job on a thread of its own, waits for it, and turns an
// exception thrown by the job into a failure text the caller chooses:
//
//   JobFrame frame("Prepare task panicked");
//   std::expected<Plan, std::string> r = frame.run([&] { return prepare(); });
//   // on an exception: "Prepare task panicked: task 12 panicked with message \"boom\""
//
// The caller is blocked for the whole job; nothing else is polled meanwhile.
#include <expected>
#include <string>
#include <utility>

#include "shared_contracts/concurrency/join_handle.hpp"

namespace shared_contracts::concurrency {

class JobFrame {
public:
    explicit JobFrame(std::string panic_context) : panic_context_(std::move(panic_context)) {}

    const std::string& panic_context() const { return panic_context_; }

    // "<panic context>: <join error>"
    std::string failure_text(const JoinError& error) const {
        return panic_context_ + ": " + error.to_string();
    }

    template <class F>
    auto run(F&& job) const -> std::expected<detail::job_result_t<std::decay_t<F>>, std::string> {
        auto handle = spawn_job(std::forward<F>(job));
        auto result = handle.join();
        using R = detail::job_result_t<std::decay_t<F>>;
        if (!result) return std::unexpected(failure_text(result.error()));
        return std::expected<R, std::string>(std::in_place, std::move(*result));
    }

private:
    std::string panic_context_;
};

}  // namespace shared_contracts::concurrency
