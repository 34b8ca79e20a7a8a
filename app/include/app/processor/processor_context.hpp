#pragma once
// What a repository's command processor is given, and shares with the repository context.
//
// The repository context (one per open repository) makes the processor's channels and
// slots with `make_processor_context`, keeps the two senders and copies of the shared
// handles it reads (status, last report, conflict cache, commit cache, watcher mute), and
// moves the ProcessorContext into `spawn_command_processor` (command_processor.hpp):
//
//   auto [senders, context] = make_processor_context(path, state_tx, commit_cache,
//                                                    [services] { return services->accounts(); });
//   RepositoryContext keeps: senders.commands, senders.control,
//       context.processor_status, context.last_completion_report,
//       context.volatile_conflict_cache, context.commit_cache, context.watcher_mute
//   (the file watcher gets context.watcher_mute too)
//   ProcessorTask task = spawn_command_processor(std::move(context));
//
// Every slot has its own read-write lock, held only for one read or one replacement.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_management/state_signal.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/runner.hpp"
#include "git_logic/operations/volatile_conflict.hpp"
#include "shared_contracts/concurrency/bounded_queue.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace app::processor {

inline constexpr std::size_t kCommandChannelCapacity = 100;
inline constexpr std::size_t kControlChannelCapacity = 100;

using CommandSender = shared_contracts::concurrency::QueueSender<shared_contracts::RepositoryCommand>;
using CommandReceiver = shared_contracts::concurrency::QueueReceiver<shared_contracts::RepositoryCommand>;
using ControlSender = shared_contracts::concurrency::QueueSender<shared_contracts::ProcessorControlSignal>;
using ControlReceiver = shared_contracts::concurrency::QueueReceiver<shared_contracts::ProcessorControlSignal>;

// A value behind its own read-write lock, shared by handle.
template <class T>
class SharedSlot {
public:
    SharedSlot() = default;
    explicit SharedSlot(T initial) : value_(std::move(initial)) {}

    T read() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

    // `f(const T&)` under the read lock.
    template <class F>
    decltype(auto) with_read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    void store(T value) {
        T previous;
        {
            std::unique_lock lock(mutex_);
            previous = std::exchange(value_, std::move(value));
        }
        // `previous` is released outside the lock.
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

using CompletionReportSlot = SharedSlot<std::optional<shared_contracts::LastCompletionReport>>;
using CompletionReportHandle = std::shared_ptr<CompletionReportSlot>;

// The processor status the page sees. Idle at first. Written by the processor (Busy when an
// operation starts, Idle when it ends, Locked) and by the operation's status forwarder (every
// status the operation reports). Locked is never replaced by a reported status or by Idle:
// a locked processor stays locked until its repository is closed. Every Paused stored gets a
// new pause number, so the processor can tell one pause from the next.
class ProcessorStatusSlot {
public:
    shared_contracts::ProcessorStatus read() const {
        std::shared_lock lock(mutex_);
        return status_;
    }

    bool is_idle() const {
        std::shared_lock lock(mutex_);
        return std::holds_alternative<shared_contracts::processor_status::Idle>(status_);
    }

    bool is_locked() const {
        std::shared_lock lock(mutex_);
        return std::holds_alternative<shared_contracts::processor_status::Locked>(status_);
    }

    // The processor's own writes (Busy at a start, Locked).
    void store(shared_contracts::ProcessorStatus status) {
        std::unique_lock lock(mutex_);
        replace_locked(std::move(status));
    }

    // A status an operation reported. False (nothing stored) while the slot holds Locked.
    bool store_reported(shared_contracts::ProcessorStatus status) {
        std::unique_lock lock(mutex_);
        if (std::holds_alternative<shared_contracts::processor_status::Locked>(status_)) return false;
        replace_locked(std::move(status));
        return true;
    }

    // Idle at an operation's end. False (the slot keeps Locked) after a lockdown.
    bool store_idle_unless_locked() { return store_reported(shared_contracts::processor_status::Idle{}); }

    // The pause number when the slot holds a Paused of the operation `op_key`.
    std::optional<std::uint64_t> pause_of(std::string_view op_key) const {
        std::shared_lock lock(mutex_);
        const auto* paused = std::get_if<shared_contracts::processor_status::Paused>(&status_);
        if (paused == nullptr || paused->metadata.op_key != op_key) return std::nullopt;
        return pause_number_;
    }

private:
    void replace_locked(shared_contracts::ProcessorStatus status) {
        if (std::holds_alternative<shared_contracts::processor_status::Paused>(status)) ++pause_number_;
        status_ = std::move(status);
    }

    mutable std::shared_mutex mutex_;
    shared_contracts::ProcessorStatus status_ = shared_contracts::processor_status::Idle{};
    std::uint64_t pause_number_ = 0;
};

using ProcessorStatusHandle = std::shared_ptr<ProcessorStatusSlot>;

// Whether the repository's file watcher drops file events. A shared flag rather than a
// message: the last value set wins and is never lost, whatever the watcher is doing.
enum class WatcherControl { Mute, Unmute };

constexpr std::string_view to_string(WatcherControl c) { return c == WatcherControl::Mute ? "Mute" : "Unmute"; }

class WatcherMute {
public:
    // Returns the previous setting.
    bool apply(WatcherControl control) {
        return muted_.exchange(control == WatcherControl::Mute, std::memory_order_acq_rel);
    }
    bool is_muted() const { return muted_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> muted_{false};
};

using WatcherMuteHandle = std::shared_ptr<WatcherMute>;

// The signed-in accounts, read anew (from the settings file) whenever an operation starts.
using AccountsProvider = std::function<std::vector<shared_contracts::AuthenticatedAccount>()>;

// Starts an operation's runner task. Production: git_logic::operations::spawn_operation.
using OperationStarter = std::function<git_logic::operations::RunnerTask(shared_contracts::RepositoryCommand,
                                                                         git_logic::operations::RunnerSetup)>;

// Everything the processor task owns or shares.
struct ProcessorContext {
    std::string repo_path;
    CommandReceiver command_rx;
    ControlReceiver control_rx;
    WatcherMuteHandle watcher_mute;
    state_management::StateSender state_tx;
    ProcessorStatusHandle processor_status;
    CompletionReportHandle last_completion_report;
    git_logic::operations::VolatileConflictCacheHandle volatile_conflict_cache;
    git_logic::history::CommitCacheHandle commit_cache;
    // Empty: no accounts.
    AccountsProvider accounts;
    // Empty: spawn_operation.
    OperationStarter start_runner;
};

// The two senders the repository context keeps. Dropping both lets the processor end once it
// holds no operation.
struct ProcessorSenders {
    CommandSender commands;
    ControlSender control;
};

// New channels (100 each) and slots (Idle, no report, no conflict, not muted).
inline std::pair<ProcessorSenders, ProcessorContext> make_processor_context(
    std::string repo_path, state_management::StateSender state_tx, git_logic::history::CommitCacheHandle commit_cache,
    AccountsProvider accounts) {
    auto [command_tx, command_rx] =
        shared_contracts::concurrency::bounded_queue<shared_contracts::RepositoryCommand>(kCommandChannelCapacity);
    auto [control_tx, control_rx] =
        shared_contracts::concurrency::bounded_queue<shared_contracts::ProcessorControlSignal>(kControlChannelCapacity);
    ProcessorContext context{std::move(repo_path),
                             std::move(command_rx),
                             std::move(control_rx),
                             std::make_shared<WatcherMute>(),
                             std::move(state_tx),
                             std::make_shared<ProcessorStatusSlot>(),
                             std::make_shared<CompletionReportSlot>(),
                             std::make_shared<git_logic::operations::VolatileConflictCache>(),
                             std::move(commit_cache),
                             std::move(accounts),
                             {}};
    return {ProcessorSenders{std::move(command_tx), std::move(control_tx)}, std::move(context)};
}

}  // namespace app::processor
