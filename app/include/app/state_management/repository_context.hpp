#pragma once
// RepositoryContext: the session of one open repository. It holds the repository path, the two
// senders into the repository's command processor, the file watcher, the commit cache and the
// commit graph, and the shared slots the page's state is read from (processor status, last
// completion report, the paused operation's in-memory conflict, the cached repository view).
//
// Created only by RepositoryManager::switch_to. Shared by handle: the manager, the read
// commands, the command hand-over and the broadcaster hold copies while they use it. The
// processor and the watcher hold only their own handles on what they were given, so the
// shut-down never needs the context to itself: it stops the watcher, cancels and ends the
// processor through its channel, waits for both tasks through handles the context keeps, and
// writes the commit graph file. Every later call of shutdown() waits for the first to finish.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/file_watcher/file_watcher.hpp"
#include "app/processor/command_processor.hpp"
#include "app/processor/processor_context.hpp"
#include "app/state_management/app_services.hpp"
#include "app/state_management/state_broadcaster.hpp"
#include "git_logic/graph_cache/commit_graph.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/history/history_walk_cache.hpp"
#include "git_logic/operations/volatile_conflict.hpp"
#include "shared_contracts/read_results.hpp"
#include "shared_contracts/state_payloads.hpp"

namespace app::state_management {

inline constexpr const char* kRepositoryContextLogTarget = "git_stravel::state_management::repository_context";

// The cached repository view and the sequence number of the computation that produced it.
class CachedRepoStateSlot {
public:
    // The number of a computation that starts now.
    std::uint64_t begin_computation() { return next_.fetch_add(1) + 1; }
    // Stores the result of computation `sequence` unless a later one has stored already; returns
    // whether it was stored. `while_locked` runs under the write lock after a store.
    template <class F>
    bool store(std::uint64_t sequence, shared_contracts::RepoStatePayload state, F&& while_locked) {
        std::optional<shared_contracts::RepoStatePayload> previous;
        std::unique_lock lock(mutex_);
        if (sequence <= stored_sequence_) return false;
        previous = std::exchange(state_, std::move(state));
        stored_sequence_ = sequence;
        while_locked();
        lock.unlock();
        return true;
    }
    std::optional<shared_contracts::RepoStatePayload> read() const {
        std::shared_lock lock(mutex_);
        return state_;
    }
    std::optional<shared_contracts::ViewModelData> view_model() const {
        std::shared_lock lock(mutex_);
        if (!state_) return std::nullopt;
        return state_->view_model;
    }
    template <class F>
    decltype(auto) with_read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(state_);
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<shared_contracts::RepoStatePayload> state_;
    std::uint64_t stored_sequence_ = 0;
    std::atomic<std::uint64_t> next_{0};
};

// E-mail -> avatar file path of the commits' authors and committers whose avatar is cached.
shared_contracts::AvatarMap build_avatar_map(const std::vector<shared_contracts::CachedCommit>& commits,
                                             const AuthorCache& authors, const persistence::PersistenceService& persistence);

// How long the shut-down waits for each task.
struct ShutdownLimits {
    std::chrono::milliseconds watcher{5000};
    // A running fetch or push is cancelled and then waited for until this moment at most (at
    // exit); every other operation is waited for until it ends.
    std::optional<std::chrono::steady_clock::time_point> transfer_deadline;
};

// How contexts start their processor (tests run fake operations through it).
struct ContextOptions {
    // Empty: the real operations.
    processor::OperationStarter start_runner;
};

class RepositoryContext : public RepositoryView {
public:
    // Never fails: a missing or unreadable graph file gives an empty graph.
    static std::shared_ptr<RepositoryContext> create(std::string path, AppServicesHandle services,
                                                     const ContextOptions& options = {});
    ~RepositoryContext() override;

    const std::string path;
    const AppServicesHandle services;
    const git_logic::history::CommitCacheHandle commit_cache;
    // Live history walks, so that the next history page goes on where the last one stopped.
    const git_logic::history::HistoryWalkCacheHandle history_walks =
        std::make_shared<git_logic::history::HistoryWalkCache>();
    const git_logic::graph_cache::SharedGraph commit_graph;
    const processor::ProcessorStatusHandle processor_status;
    const processor::CompletionReportHandle last_completion_report;
    const git_logic::operations::VolatileConflictCacheHandle conflict_cache;
    const std::shared_ptr<CachedRepoStateSlot> cached_repo_state;
    const processor::CommandSender command_sender;
    const processor::ControlSender control_sender;

    // The graph file: path/.git/git-stravel/graph.cache.
    std::string graph_cache_file() const;

    // A failure also marks the repository unavailable (with the failure as the reason) until a
    // later computation succeeds.
    std::expected<void, std::string> compute_and_cache_repo_state() override;
    // Why the repository cannot be read now (deleted, damaged), or nothing.
    std::optional<std::string> unavailable_reason() const;
    // What the page is told about this repository: Unavailable with the reason, else Ready.
    shared_contracts::AppRepoStatus repo_status() const;
    shared_contracts::UnifiedStatePayload unified_state() override;
    shared_contracts::ProcessStatePayload process_state() override;

    // Stops the watcher (at most `limits.watcher`), cancels any operation and ends the processor
    // through the control channel, waits for it, and writes the graph file. Safe to call from
    // several holders; later calls wait for the first one to finish.
    void shutdown(ShutdownLimits limits = {});
    bool is_shut_down() const;
    // Waits until the shut-down under way has finished, at most until `deadline`; whether it has.
    bool wait_shut_down(std::chrono::steady_clock::time_point deadline) const;
    // From now on a running fetch or push is waited for at most until `deadline` after its
    // cancellation, also by a shut-down already under way (the exit does this).
    void limit_transfer_wait(std::chrono::steady_clock::time_point deadline);

private:
    RepositoryContext(std::string path, AppServicesHandle services, git_logic::history::CommitCacheHandle cache,
                      git_logic::graph_cache::SharedGraph graph, processor::ProcessorSenders senders,
                      const processor::ProcessorContext& shared);

    void wait_for_processor();
    std::expected<void, std::string> compute_repo_state();
    // steady_clock ticks of the transfer deadline; max: none.
    std::atomic<std::chrono::steady_clock::rep> transfer_deadline_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    mutable std::mutex unavailable_mutex_;
    std::optional<std::string> unavailable_reason_;

    processor::WatcherMuteHandle watcher_mute_;
    std::string graph_file_;
    std::mutex tasks_mutex_;
    std::optional<processor::ProcessorTask> processor_task_;
    std::unique_ptr<file_watcher::FileWatcher> watcher_;

    mutable std::mutex shutdown_mutex_;
    mutable std::condition_variable shutdown_cv_;
    enum class Phase { Open, ShuttingDown, ShutDown } phase_ = Phase::Open;
};

using RepositoryContextHandle = std::shared_ptr<RepositoryContext>;

}  // namespace app::state_management
