#include "app/state_management/repository_manager.hpp"

#include <algorithm>
#include <ctime>

#include "app/logging.hpp"
#include "git_logic/libgit2_runtime.hpp"
#include "git_logic/read_ops/open_repository.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::state_management {
namespace sc = shared_contracts;

namespace {

spdlog::logger& log() { return target_logger(kRepositoryManagerLogTarget); }

}  // namespace

std::string repository_key(std::string_view path) {
    return git_logic::read_ops::normalize_path_separators(sc::utf8_lossy(path));
}

std::int64_t unix_seconds_now() {
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::int64_t>(now);
}

RepositoryManager::RepositoryManager(AppServicesHandle services, ContextOptions context_options)
    : services_(std::move(services)), context_options_(std::move(context_options)) {
    const sc::WorkspaceState workspace = services_->persistence->load_workspace();
    for (const auto& repository : workspace.repositories) {
        known_repositories_[repository_key(repository.path)] = repository.last_opened;
    }
    log().info("RepositoryManager initialized with {} known repositories", known_repositories_.size());
}

RepositoryManager::~RepositoryManager() { shutdown_all(); }

void RepositoryManager::send_signal(StateSignal signal, const char* failure_line) const {
    if (auto sent = services_->state_sender.send(std::move(signal)); !sent) {
        log().error(fmt::runtime(failure_line), sc::concurrency::to_string(sent.error()));
    }
}

std::optional<std::string> RepositoryManager::active_path() const {
    std::shared_lock lock(active_mutex_);
    return active_path_;
}

void RepositoryManager::await_pending_shutdown(const std::string& key) {
    std::vector<RepositoryContextHandle> waiting;
    {
        std::lock_guard lock(pending_mutex_);
        for (const auto& pending : pending_shutdowns_) {
            if (pending.key == key) waiting.push_back(pending.context);
        }
    }
    for (const auto& context : waiting) {
        log().info("Waiting for the previous session of {} to finish shutting down", key);
        context->shutdown();  // returns once the shut-down under way has finished
    }
}

void RepositoryManager::start_background_shutdown(const std::string& key, RepositoryContextHandle context) {
    log().info("Spawning background task to shut down old repository context");
    std::lock_guard lock(pending_mutex_);
    // Forget shut-downs that have finished.
    std::erase_if(pending_shutdowns_, [](PendingShutdown& p) { return p.context->is_shut_down(); });
    pending_shutdowns_.push_back(PendingShutdown{key, context, std::jthread([context] { context->shutdown(); })});
}

sc::Result<void> RepositoryManager::switch_to(std::string_view path) {
    std::lock_guard serial(switch_mutex_);
    const std::string key = repository_key(path);
    log().info("RepositoryManager: switch() called for path: {}", key);

    const std::optional<std::string> previous = active_path();
    if (previous == key) {
        log().info("Repository already active, skipping switch");
        return {};
    }
    {
        std::shared_lock lock(sessions_mutex_);
        if (auto found = sessions_.find(key);
            found != sessions_.end() && std::holds_alternative<session_entry::Provisioning>(found->second)) {
            return std::unexpected(sc::BackendError::generic("Cannot switch to repository that is currently being cloned"));
        }
    }

    bool announced = false;
    if (!services_->state_receiver_pending()) {
        sc::AppRepoStatus status = previous ? sc::AppRepoStatus{sc::app_repo_status::Switching{key}}
                                            : sc::AppRepoStatus{sc::app_repo_status::InitialOpening{key}};
        send_signal(state_signal::BroadcastAppRepoStatus{std::move(status)}, "Failed to send status signal: {}");
        announced = true;
    }

    const std::string path_text(path);
    log().info("RepositoryManager: Creating context for {}", path_text);
    git_logic::ensure_libgit2();
    if (auto opened = git_logic::read_ops::open_repository(path_text); !opened) {
        const std::string text = opened.error().text();
        log().error("Repository validation failed for {}: {}", path_text, text);
        if (announced) {
            // The page was told a repository is opening: tell it what is really open now.
            sc::AppRepoStatus real = previous ? sc::AppRepoStatus{sc::app_repo_status::Ready{}}
                                              : sc::AppRepoStatus{sc::app_repo_status::None{}};
            send_signal(state_signal::BroadcastAppRepoStatus{std::move(real)}, "Failed to send status signal: {}");
        }
        return std::unexpected(sc::BackendError::generic("Failed to open repository: " + text));
    }
    log().info("Repository validation successful for: {}", path_text);

    // A session of this path that an earlier switch replaced must be gone before a new one starts.
    await_pending_shutdown(key);
    RepositoryContextHandle context = RepositoryContext::create(path_text, services_, context_options_);

    RepositoryContextHandle old_context;
    std::vector<RepositoryContextHandle> displaced;
    {
        std::unique_lock active_lock(active_mutex_);
        std::unique_lock sessions_lock(sessions_mutex_);
        if (previous) {
            if (auto found = sessions_.find(*previous); found != sessions_.end()) {
                if (auto* active = std::get_if<session_entry::Active>(&found->second)) old_context = active->context;
                sessions_.erase(found);
            }
        }
        if (auto found = sessions_.find(key); found != sessions_.end()) {
            if (auto* active = std::get_if<session_entry::Active>(&found->second)) displaced.push_back(active->context);
        }
        sessions_[key] = session_entry::Active{context};
        active_path_ = key;
    }
    if (old_context) start_background_shutdown(*previous, std::move(old_context));
    for (auto& other : displaced) start_background_shutdown(key, std::move(other));

    {
        std::unique_lock lock(known_mutex_);
        known_repositories_[key] = unix_seconds_now();
    }
    if (auto persisted = persist_workspace(); !persisted) {
        log().error("Failed to persist workspace state after updating last_opened: {}", persisted.error().display());
    }
    notify_repository_list_updated();

    if (auto computed = context->compute_and_cache_repo_state(); !computed) {
        log().error("Failed to compute repository state: {}", computed.error());
    } else {
        log().info("Repository state computed and cached successfully");
        sc::UnifiedStatePayload payload = context->unified_state();
        payload.app_repo_status = sc::AppRepoStatus{sc::app_repo_status::Ready{}};
        send_signal(state_signal::BroadcastReadyPayload{std::move(payload)}, "Failed to send BroadcastReadyPayload signal: {}");
    }
    log().info("Repository switch completed successfully");
    return {};
}

RepositoryContextHandle RepositoryManager::active_context() const {
    const std::optional<std::string> key = active_path();
    if (!key) return nullptr;
    std::shared_lock lock(sessions_mutex_);
    auto found = sessions_.find(*key);
    if (found == sessions_.end()) return nullptr;
    if (auto* active = std::get_if<session_entry::Active>(&found->second)) return active->context;
    return nullptr;
}

std::optional<processor::ControlSender> RepositoryManager::active_control_sender() const {
    if (auto context = active_context()) return context->control_sender;
    return std::nullopt;
}

std::vector<sc::RepositoryEntry> RepositoryManager::repository_entries() const {
    std::shared_lock known_lock(known_mutex_);
    const std::optional<std::string> active = active_path();
    std::shared_lock sessions_lock(sessions_mutex_);

    auto provisioning = [](const std::string& path, const LifecycleOperation& op) {
        return sc::repository_entry::Provisioning{path, op.operation_id, op.operation_type, op.progress_percent,
                                                  op.current_step};
    };
    std::vector<sc::RepositoryEntry> entries;
    for (const auto& [path, last_opened] : known_repositories_) {
        auto found = sessions_.find(path);
        if (found == sessions_.end()) {
            entries.push_back(sc::repository_entry::Known{path, last_opened});
        } else if (auto* p = std::get_if<session_entry::Provisioning>(&found->second)) {
            entries.push_back(provisioning(path, p->operation));
        } else if (active == path) {
            entries.push_back(sc::repository_entry::Active{path, last_opened});
        } else {
            entries.push_back(sc::repository_entry::Known{path, last_opened});
        }
    }
    for (const auto& [path, entry] : sessions_) {
        if (known_repositories_.contains(path)) continue;
        if (auto* p = std::get_if<session_entry::Provisioning>(&entry)) entries.push_back(provisioning(path, p->operation));
    }
    auto rank = [](const sc::RepositoryEntry& e) { return e.index() == 1 ? 0 : e.index() == 2 ? 1 : 2; };
    auto last_opened = [](const sc::RepositoryEntry& e) -> std::int64_t {
        if (auto* k = std::get_if<sc::repository_entry::Known>(&e)) return k->last_opened;
        if (auto* a = std::get_if<sc::repository_entry::Active>(&e)) return a->last_opened;
        return 0;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const sc::RepositoryEntry& a, const sc::RepositoryEntry& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (rank(a) == 0) return false;
        return last_opened(a) > last_opened(b);
    });
    return entries;
}

sc::Result<void> RepositoryManager::persist_workspace() const {
    std::shared_lock lock(known_mutex_);
    sc::WorkspaceState workspace = services_->persistence->load_workspace();
    workspace.repositories.clear();
    for (const auto& [path, last_opened] : known_repositories_) workspace.repositories.push_back({path, last_opened});
    if (auto saved = services_->persistence->save_workspace(workspace); !saved) {
        return std::unexpected(sc::BackendError::generic(saved.error()));
    }
    return {};
}

persistence::SaveResult RepositoryManager::persist_workspace_layout(const sc::PanelSizes& panel_sizes) const {
    std::shared_lock lock(known_mutex_);
    sc::WorkspaceState workspace;
    workspace.panel_sizes = panel_sizes;
    for (const auto& [path, last_opened] : known_repositories_) workspace.repositories.push_back({path, last_opened});
    return services_->persistence->save_workspace(workspace);
}

std::string RepositoryManager::remember_repository(std::string_view path) {
    std::string key = repository_key(path);
    std::unique_lock lock(known_mutex_);
    known_repositories_[key] = unix_seconds_now();
    return key;
}

std::string RepositoryManager::forget_repository(std::string_view path) {
    std::string key = repository_key(path);
    std::unique_lock lock(known_mutex_);
    known_repositories_.erase(key);
    return key;
}

void RepositoryManager::notify_repository_list_updated() const {
    send_signal(state_signal::RepositoryListUpdated{}, "Failed to send RepositoryListUpdated signal: {}");
}

void RepositoryManager::await_clones() {
    std::vector<CloneTask> tasks;
    {
        std::lock_guard lock(clones_mutex_);
        tasks.swap(clone_tasks_);
    }
    const auto deadline = std::chrono::steady_clock::now() + kExitCloneWait;
    for (auto& task : tasks) {
        task.token.set();
        if (task.finished.wait_until(deadline) != std::future_status::ready) {
            log().warn("The clone into {} did not stop in time; its folder may be left behind", task.key);
        }
    }
}

void RepositoryManager::shutdown_all() {
    std::lock_guard serial(switch_mutex_);
    log().info("RepositoryManager: Shutting down all repository sessions");
    if (services_->drop_parked_state_receiver()) {
        log().info("The page never took the state signals; dropped them so that no sender waits at exit");
    }
    std::vector<git_logic::operations::CancellationFlag> tokens;
    {
        std::shared_lock lock(sessions_mutex_);
        for (const auto& [path, entry] : sessions_) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&entry)) tokens.push_back(p->operation.cancellation_token);
        }
    }
    for (const auto& token : tokens) token.set();
    await_clones();

    std::vector<RepositoryContextHandle> contexts;
    {
        std::unique_lock active_lock(active_mutex_);
        std::unique_lock sessions_lock(sessions_mutex_);
        for (auto& [path, entry] : sessions_) {
            if (auto* active = std::get_if<session_entry::Active>(&entry)) contexts.push_back(active->context);
        }
        sessions_.clear();
        active_path_.reset();
    }
    log().info("RepositoryManager: Shutting down {} active repository contexts", contexts.size());
    ShutdownLimits limits;
    limits.transfer = kExitTransferWait;
    for (const auto& context : contexts) context->shutdown(limits);

    std::vector<PendingShutdown> pending;
    {
        std::lock_guard lock(pending_mutex_);
        pending.swap(pending_shutdowns_);
    }
    for (auto& p : pending) {
        p.context->limit_transfer_wait(kExitTransferWait);
        p.context->shutdown(limits);
    }
    pending.clear();  // joins the background threads
    log().info("RepositoryManager: All repository sessions shut down");
}

}  // namespace app::state_management
