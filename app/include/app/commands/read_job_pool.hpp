#pragma once
// The threads the Git work of read commands runs on.
//
// A caller waits for its job's answer and stops waiting when its call is asked to stop (the
// application exits): a job that has not started by then never runs, and a running one is
// abandoned: it ends on its own thread and its result is dropped. Reads write nothing, so an
// abandoned read leaves nothing half done. Closing the pool (its destruction) answers the queued
// jobs without running them, joins the idle threads and lets each busy one end after the job it
// runs, so no exit waits for a long diff.
//
// A job that may be abandoned owns everything it uses (captures by value): its caller may be
// gone before it ends.
#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared_contracts/error.hpp"

namespace app::commands {

// The answer of a job that did not run, or whose caller stopped waiting, at exit.
inline constexpr std::string_view kReadAbandonedText = "The application is shutting down; the read was abandoned";

class ReadJobPool {
public:
    explicit ReadJobPool(std::size_t threads = 4);
    ~ReadJobPool();
    ReadJobPool(const ReadJobPool&) = delete;
    ReadJobPool& operator=(const ReadJobPool&) = delete;

    // Runs `job` on the pool and waits for it, or until `stop` is requested. A job that throws
    // gives Generic "<failure_prefix>: <what>".
    template <class T>
    shared_contracts::Result<T> run(std::function<shared_contracts::Result<T>()> job, std::string_view failure_prefix,
                                    std::stop_token stop = {}) {
        using shared_contracts::BackendError;
        struct Slot {
            std::mutex mutex;
            std::condition_variable_any done;
            std::optional<shared_contracts::Result<T>> result;
        };
        const auto abandoned = [] { return std::unexpected(BackendError::generic(std::string(kReadAbandonedText))); };
        if (stop.stop_requested()) return abandoned();
        auto slot = std::make_shared<Slot>();
        const bool posted = post([slot, job = std::move(job), prefix = std::string(failure_prefix)](bool run) {
            shared_contracts::Result<T> result = std::unexpected(BackendError::generic(std::string(kReadAbandonedText)));
            if (run) {
                try {
                    result = job();
                } catch (const std::exception& e) {
                    result = std::unexpected(BackendError::generic(fmt::format("{}: {}", prefix, e.what())));
                } catch (...) {
                    result = std::unexpected(
                        BackendError::generic(fmt::format("{}: the job failed without a description", prefix)));
                }
            }
            {
                std::lock_guard lock(slot->mutex);
                slot->result = std::move(result);
            }
            slot->done.notify_all();
        });
        if (!posted) return abandoned();
        std::unique_lock lock(slot->mutex);
        if (!slot->done.wait(lock, stop, [&] { return slot->result.has_value(); })) return abandoned();
        return std::move(*slot->result);
    }

    // Jobs of every pool running now, abandoned ones included. The process does not wait for
    // them at exit; tests wait for none before their folders go.
    static std::size_t running_jobs();

private:
    struct Queue;
    // Queues `task`: called with true on a pool thread, or with false when the pool closes
    // before it ran. False when the pool is closed already.
    bool post(std::function<void(bool run)> task);

    std::shared_ptr<Queue> queue_;
    std::vector<std::thread> threads_;
};

}  // namespace app::commands
