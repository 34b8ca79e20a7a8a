/*
 * Keeps one repository open at a time and a list of known ones that is saved with the workspace. A
 * switch resolves the path to a canonical key, waits for an earlier session of that key to end,
 * then swaps the session under locks, while the replaced session shuts down on its own thread.
 * Changes reach the page as state signals and reach the disk as edits that re-read the in-memory
 * list by key. Where locks are nested, the switch lock comes first, then the active path, then the
 * sessions. Shutdown bars new switches before it stops clones and sessions under one shared
 * deadline.
 */
#include "app/state_management/repository_manager.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>

#include <git2.h>

#include "app/logging.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::state_management {
namespace sc = shared_contracts;
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return target_logger(kRepositoryManagerLogTarget); }

// One text for the three clone checks in switch_to: the typed path, the canonical key, and the
// last look under the sessions lock.
constexpr std::string_view kBeingClonedText = "Cannot switch to repository that is currently being cloned";

}  // namespace

// Map key and display path in one. It works from the path as given, so two spellings of one folder
// can yield two keys; canonical_repository_key settles that where it matters.
std::string repository_key(std::string_view path) {
    return git_logic::repository::normalize_path_separators(sc::utf8_lossy(path));
}

// Opens the repository to learn its real root, then resolves that on disk, so that "T/.git" and a
// symlink to T both end as the key of T. It touches the disk and can fail, so switch_to calls it
// before taking any lock.
std::expected<std::string, std::string> canonical_repository_key(std::string_view path) {
    git_logic::repository::ensure_libgit2();
    auto opened = git_logic::repository::open_repository(path);
    if (!opened) return std::unexpected(opened.error().text());
    git_repository* repo = opened->get();
    // A bare repository has no working directory and libgit2 returns null for it, so the
    // repository directory itself stands in. The pointer belongs to the opened repository and is
    // valid only while that handle lives.
    const char* folder = git_repository_is_bare(repo) ? git_repository_path(repo) : git_repository_workdir(repo);
    if (folder == nullptr) return std::unexpected(std::string("the repository has no folder"));
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return std::unexpected(fmt::format("failed to resolve {}: {}", folder, ec.message()));
    return repository_key(real.string());
}

std::int64_t unix_seconds_now() {
    const std::time_t now = std::time(nullptr);
    // std::time reports failure as -1; that becomes 0, which sorts as the oldest entry.
    return now < 0 ? 0 : static_cast<std::int64_t>(now);
}

RepositoryManager::RepositoryManager(AppServicesHandle services, ContextOptions context_options, SessionLimits limits)
    : services_(std::move(services)), context_options_(std::move(context_options)), limits_(limits) {
    const sc::WorkspaceState workspace = services_->persistence->load_workspace();
    for (const auto& repository : workspace.repositories) {
        // Keys are normalized again on load, so two saved paths that normalize alike merge into
        // one entry and the later one's time wins.
        known_repositories_[repository_key(repository.path)] = repository.last_opened;
    }
    log().info("RepositoryManager initialized with {} known repositories", known_repositories_.size());
}

RepositoryManager::~RepositoryManager() { shutdown_all(); }

// A failed send is logged and not returned, so callers carry on as if the page had been told. The
// failure line is a format string checked at run time, and one argument, the error text, is passed
// for it.
void RepositoryManager::send_signal(StateSignal signal, const char* failure_line) const {
    if (auto sent = services_->state_sender.send(std::move(signal)); !sent) {
        log().error(fmt::runtime(failure_line), sc::concurrency::to_string(sent.error()));
    }
}

// Returns a copy, so the answer may be out of date once the lock is released. Code that acts on
// it, as switch_to does, reads it again under the switch lock.
std::optional<std::string> RepositoryManager::active_path() const {
    std::shared_lock lock(active_mutex_);
    return active_path_;
}

std::optional<sc::app_repo_status::OpenFailed> RepositoryManager::open_failure() const {
    std::lock_guard lock(failure_mutex_);
    return open_failure_;
}

bool RepositoryManager::shutdown_pending(const std::string& key) {
    std::lock_guard lock(pending_mutex_);
    return std::ranges::any_of(pending_shutdowns_,
                               [&](const PendingShutdown& p) { return p.key == key && !p.context->is_shut_down(); });
}

bool RepositoryManager::await_pending_shutdown(const std::string& key, std::chrono::steady_clock::time_point deadline) {
    // The handles are copied out so that the wait below runs without the lock. The copies also
    // keep the contexts alive if the list is pruned meanwhile.
    std::vector<RepositoryContextHandle> waiting;
    {
        std::lock_guard lock(pending_mutex_);
        for (const auto& pending : pending_shutdowns_) {
            if (pending.key == key) waiting.push_back(pending.context);
        }
    }
    for (const auto& context : waiting) {
        if (context->is_shut_down()) continue;
        log().info("Waiting for the previous session of {} to finish shutting down", key);
        // The deadline is shared by the whole loop and not renewed per session: with 5 seconds in
        // total, a first session that takes 3 leaves 2 for the next.
        if (!context->wait_shut_down(deadline)) return false;
    }
    return true;
}

void RepositoryManager::start_background_shutdown(const std::string& key, RepositoryContextHandle context) {
    log().info("Spawning background task to shut down old repository context");
    std::lock_guard lock(pending_mutex_);
    // Forget shut-downs that have finished.
    std::erase_if(pending_shutdowns_, [](PendingShutdown& p) { return p.context->is_shut_down(); });
    // The thread holds its own handle, so the context outlives its removal from the sessions. The
    // list entry lets a later switch to the same key find it and wait. Destroying the entry joins
    // the thread, which is why finished ones are the ones dropped above.
    pending_shutdowns_.push_back(PendingShutdown{key, context, std::jthread([context] { context->shutdown(); })});
}

// If a repository is still open, its own status is the truth and the failure is not stored. With
// nothing open the failure is kept for open_failure() until a switch succeeds.
sc::AppRepoStatus RepositoryManager::status_after_failed_switch(const std::string& key, const std::string& reason) {
    if (auto context = active_context()) return context->repo_status();
    sc::app_repo_status::OpenFailed failed{key, reason};
    {
        std::lock_guard lock(failure_mutex_);
        open_failure_ = failed;
    }
    return failed;
}

sc::Result<void> RepositoryManager::switch_to(std::string_view path, ListUse list_use) {
    const std::string typed_key = repository_key(path);
    log().info("RepositoryManager: switch() called for path: {}", typed_key);

    const std::optional<std::string> previous = active_path();
    // A cheap check on the typed spelling that avoids opening the repository. An empty optional
    // never equals a string, so with nothing open this falls through. Other spellings of the open
    // repository are caught below by the canonical key.
    if (previous == typed_key) {
        log().info("Repository already active, skipping switch");
        record_opened(typed_key, list_use);
        return {};
    }
    if (is_being_cloned(path)) return std::unexpected(sc::BackendError::generic(std::string(kBeingClonedText)));

    // While the state receiver is still pending, no "opening" status is sent. The flag is
    // remembered because the already-active branch below has to undo an announcement only if one
    // was made.
    const bool announced = !services_->state_receiver_pending();
    if (announced) {
        sc::AppRepoStatus status = previous ? sc::AppRepoStatus{sc::app_repo_status::Switching{typed_key}}
                                            : sc::AppRepoStatus{sc::app_repo_status::InitialOpening{typed_key}};
        send_signal(state_signal::BroadcastAppRepoStatus{std::move(status)}, "Failed to send status signal: {}");
    }
    // Every failure from here on tells the page what is really shown now, also during start-up
    // (the signal then waits in the channel), so that no page is left on "Opening..." for good.
    auto refuse = [&](std::string text) -> sc::Result<void> {
        // Looks up the active context, which locks the active path and the sessions. A caller
        // holding either of those exclusively must release it first, or it would block on itself.
        sc::AppRepoStatus real = status_after_failed_switch(typed_key, text);
        send_signal(state_signal::BroadcastAppRepoStatus{std::move(real)}, "Failed to send status signal: {}");
        return std::unexpected(sc::BackendError::generic(std::move(text)));
    };

    const std::string path_text(path);
    log().info("RepositoryManager: Creating context for {}", path_text);
    auto canonical = canonical_repository_key(path_text);
    if (!canonical) {
        log().error("Repository validation failed for {}: {}", path_text, canonical.error());
        return refuse("Failed to open repository: " + canonical.error());
    }
    const std::string key = std::move(*canonical);
    log().info("Repository validation successful for: {}", path_text);
    // A half-made clone opened through another spelling of its folder ("T/.git", a symlink).
    if (is_being_cloned(key)) return refuse(std::string(kBeingClonedText));

    // A session of this repository that an earlier switch replaced must be gone before a new one
    // starts; it is waited for with no lock held, and only for so long.
    const auto deadline = std::chrono::steady_clock::now() + limits_.switch_back_wait;
    RepositoryContextHandle context;
    RepositoryContextHandle old_context;
    std::optional<std::string> replaced;
    // Waiting happens without the switch lock and the decision is made with it, so what was true
    // after the wait is checked again once the lock is held. The loop repeats until both agree or
    // the deadline passes.
    for (;;) {
        if (!await_pending_shutdown(key, deadline)) {
            log().warn("The previous session of {} did not end in time; the switch is refused", key);
            return refuse(fmt::format("Failed to open repository: the previous session of {} is still ending its "
                                      "operation; try again when it has stopped",
                                      key));
        }
        std::lock_guard serial(switch_mutex_);
        // The flag is set under the same lock, so after shutdown_all has set it no switch can add
        // a session that the shutdown would miss.
        if (closed_) return std::unexpected(sc::BackendError::generic("The application is shutting down"));
        const std::optional<std::string> current = active_path();
        if (current == key) {
            log().info("Repository already active, skipping switch");
            // Another spelling of the open repository: the page leaves "Switching..." again.
            if (auto active = active_context(); active && announced) {
                send_signal(state_signal::BroadcastAppRepoStatus{active->repo_status()}, "Failed to send status signal: {}");
            }
            record_opened(key, list_use);
            return {};
        }
        // Leaving the iteration releases the switch lock, and the next wait uses the same
        // deadline, so repeated rounds cannot extend the total time allowed.
        if (shutdown_pending(key)) continue;  // another switch replaced a session of it meanwhile

        // Built before the active and sessions locks are taken, so readers of those are not held
        // up by the construction. If a clone then turns out to own the folder, this context is let
        // go without having been registered.
        context = RepositoryContext::create(path_text, services_, context_options_);
        {
            // Both locks are held for the whole swap, so the old session's removal, the new
            // session and the new active path appear together to anyone holding both.
            std::unique_lock active_lock(active_mutex_);
            std::unique_lock sessions_lock(sessions_mutex_);
            // A clone registered into this folder meanwhile keeps it.
            if (clone_owning_locked(key)) {
                // Both must be unlocked here because refuse() takes them again in shared mode on
                // this same thread.
                sessions_lock.unlock();
                active_lock.unlock();
                return refuse(std::string(kBeingClonedText));
            }
            if (current) {
                if (auto found = sessions_.find(*current); found != sessions_.end()) {
                    // The handle is taken out before the entry is erased; it is needed afterwards
                    // to shut the old session down.
                    if (auto* active = std::get_if<session_entry::Active>(&found->second)) old_context = active->context;
                    sessions_.erase(found);
                }
            }
            sessions_[key] = session_entry::Active{context};
            active_path_ = key;
        }
        replaced = current;
        // Still under the switch lock: the old session is on the pending list before another
        // switch can enter. Otherwise a quick switch back could start a second session of that
        // repository beside the one that is ending.
        if (old_context) start_background_shutdown(*current, std::move(old_context));
        {
            std::lock_guard lock(failure_mutex_);
            open_failure_.reset();
        }
        break;
    }
    // From here the switch lock is free, so computing the state, which may take long, does not
    // block other switches. The price is that another switch may replace this session meanwhile,
    // hence the check before the final signal.
    record_opened(key, list_use);

    // A failure here does not fail the switch: the session stays active and its status carries the
    // problem to the page.
    if (auto computed = context->compute_and_cache_repo_state(); !computed) {
        log().error("Failed to compute repository state: {}", computed.error());
    } else {
        log().info("Repository state computed and cached successfully");
    }
    // Ready, or Unavailable with the failure: either way the page leaves "Switching...". A later
    // switch has its own announcement, so a session no longer active says nothing.
    if (active_context() == context) {
        sc::UnifiedStatePayload payload = context->unified_state();
        payload.app_repo_status = context->repo_status();
        send_signal(state_signal::BroadcastReadyPayload{std::move(payload)}, "Failed to send BroadcastReadyPayload signal: {}");
    }
    log().info("Repository switch completed successfully");
    return {};
}

// Memory is updated before the save is queued, because the queued edit looks the time up by key
// when it runs. If opens at 100 and 105 are both recorded before the first edit runs, both edits
// write 105.
void RepositoryManager::record_opened(const std::string& key, ListUse list_use) {
    {
        std::unique_lock lock(known_mutex_);
        known_repositories_[key] = unix_seconds_now();
    }
    persist_workspace_queued(
        key,
        [](const sc::Result<void>& persisted) {
            if (!persisted)
                log().error("Failed to persist workspace state after updating last_opened: {}",
                            persisted.error().display());
        },
        list_use);
    // The list signal does not wait for the save; the page sees the in-memory list even if writing
    // the file fails.
    notify_repository_list_updated();
}

// Returns false and sends nothing if no repository is open. Otherwise the session is removed under
// the locks and shut down afterwards in the background, so the caller does not wait for it. The
// repository stays on the known list.
bool RepositoryManager::close_active() {
    RepositoryContextHandle context;
    std::optional<std::string> key;
    {
        std::lock_guard serial(switch_mutex_);
        std::unique_lock active_lock(active_mutex_);
        std::unique_lock sessions_lock(sessions_mutex_);
        if (!active_path_) return false;
        key = active_path_;
        if (auto found = sessions_.find(*key); found != sessions_.end()) {
            if (auto* active = std::get_if<session_entry::Active>(&found->second)) context = active->context;
            sessions_.erase(found);
        }
        active_path_.reset();
    }
    log().info("Closing repository {}", *key);
    if (context) start_background_shutdown(*key, std::move(context));
    send_signal(state_signal::BroadcastAppRepoStatus{sc::app_repo_status::None{}}, "Failed to send status signal: {}");
    // The default-constructed state follows the None status, so the page receives a blank state as
    // well as the new status.
    send_signal(state_signal::RepoState{}, "Failed to send RepoState signal: {}");
    notify_repository_list_updated();
    return true;
}

// The path and the session are read under two separate locks. If a switch lands between them, the
// old key is no longer in the map and the result is null, so callers must handle null even just
// after a path was seen.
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

// Merges the known list with the live sessions: a clone under way takes the place of the plain
// entry for its path, and a clone whose path is not known yet is added by the second loop.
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
            // A session that is not the active path is listed as plain known. This can happen when
            // the active path changed after it was read above.
            entries.push_back(sc::repository_entry::Known{path, last_opened});
        }
    }
    for (const auto& [path, entry] : sessions_) {
        // Already handled by the first loop; without this a clone into a known path would be
        // listed twice.
        if (known_repositories_.contains(path)) continue;
        if (auto* p = std::get_if<session_entry::Provisioning>(&entry)) entries.push_back(provisioning(path, p->operation));
    }
    // Ranks by position in the variant: index 1 first, index 2 next, the rest last. Reordering the
    // variant's alternatives would therefore change the list order without a compile error.
    auto rank = [](const sc::RepositoryEntry& e) { return e.index() == 1 ? 0 : e.index() == 2 ? 1 : 2; };
    auto last_opened = [](const sc::RepositoryEntry& e) -> std::int64_t {
        if (auto* k = std::get_if<sc::repository_entry::Known>(&e)) return k->last_opened;
        if (auto* a = std::get_if<sc::repository_entry::Active>(&e)) return a->last_opened;
        return 0;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const sc::RepositoryEntry& a, const sc::RepositoryEntry& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        // Entries of the first rank count as equal, and the stable sort keeps them in the order
        // collected. In the other ranks the newest comes first, so 200 stands before 100.
        if (rank(a) == 0) return false;
        return last_opened(a) > last_opened(b);
    });
    return entries;
}

// Brings one key of the file's workspace in line with memory and leaves the other repositories as
// the file has them. One routine covers adding, refreshing and removing: a key absent from memory
// is erased and not put back. It returns false when it has left the workspace unchanged.
bool RepositoryManager::apply_known_entry(sc::WorkspaceState& workspace, const std::string& key, ListUse list_use) {
    std::optional<std::int64_t> last_opened;
    {
        std::shared_lock lock(known_mutex_);
        if (auto found = known_repositories_.find(key); found != known_repositories_.end()) last_opened = found->second;
    }
    auto& list = workspace.repositories;
    auto is_key = [&](const sc::PersistedRepository& r) { return repository_key(r.path) == key; };
    if (list_use == ListUse::Reopen && std::ranges::none_of(list, is_key)) {
        // Removed by another process since this one read the file: the refresh is dropped, and
        // so is this process's entry, unless a change made here since then set it anew.
        bool dropped = false;
        if (last_opened) {
            std::unique_lock lock(known_mutex_);
            // The lock was released since the time was read, so the entry is erased only if it
            // still holds that time. If it read 100 and now holds 105, it was recorded again and
            // stays.
            if (auto found = known_repositories_.find(key); found != known_repositories_.end() && found->second == *last_opened) {
                known_repositories_.erase(found);
                dropped = true;
            }
        }
        if (dropped) {
            log().info("{} is no longer in {}; it stays off the list", key, persistence::kWorkspaceFile);
            notify_repository_list_updated();
        }
        return false;
    }
    // Erases by normalized key, so differently spelled duplicates in the file collapse into the
    // one entry added next.
    std::erase_if(list, is_key);
    if (last_opened) list.push_back({key, *last_opened});
    // Sorting by path keeps the file's order independent of the order in which repositories were
    // opened.
    std::ranges::stable_sort(list, {}, &sc::PersistedRepository::path);
    return true;
}

void RepositoryManager::persist_workspace_queued(const std::string& key, SaveDone done, ListUse list_use) {
    // Turns the save result into the backend's error type. Both the queued and the direct route
    // below answer through it, so callers see the same outcome either way.
    auto answer = [done = std::move(done)](const persistence::SaveResult& saved) {
        if (!saved) {
            done(std::unexpected(sc::BackendError::generic(saved.error())));
        } else {
            done({});
        }
    };
    // The queue holds no share of the manager: the last one must never go on the queue's own
    // thread. The manager lives until the queue has closed (the shell closes it at exit first);
    // one that is not shared (some tests) has the edit land here, while the caller waits.
    std::weak_ptr<RepositoryManager> weak = weak_from_this();
    if (weak.expired()) {
        answer(services_->persistence->update_workspace(
            [&](sc::WorkspaceState& workspace) { return apply_known_entry(workspace, key, list_use); }));
        return;
    }
    // The key is captured by value because the edit may run after this call has returned. If the
    // manager is gone by then, the edit returns false and changes nothing.
    services_->persistence->workspace_edits().submit(
        [weak, key, list_use](sc::WorkspaceState& workspace) {
            auto self = weak.lock();
            return self && self->apply_known_entry(workspace, key, list_use);
        },
        std::move(answer));
}

// Blocking form of the queued save. It must not be called on the thread that runs the queue's
// edits, which would then wait for an answer it has to give itself. The callback may refer to the
// local promise because get() keeps this frame alive until the result is set.
sc::Result<void> RepositoryManager::persist_workspace(const std::string& key) {
    std::promise<sc::Result<void>> saved;
    auto outcome = saved.get_future();
    persist_workspace_queued(key, [&saved](const sc::Result<void>& result) { saved.set_value(result); });
    return outcome.get();
}

void RepositoryManager::persist_workspace_layout(const sc::PanelSizes& panel_sizes,
                                                 std::function<void(const persistence::SaveResult&)> done) const {
    // Only the layout is this save's change; the known list stays as the file has it.
    services_->persistence->workspace_edits().submit(
        [panel_sizes](sc::WorkspaceState& workspace) {
            workspace.panel_sizes = panel_sizes;
            return true;
        },
        std::move(done));
}

// Changes memory only: no save and no signal. The returned key is what the persist calls expect.
std::string RepositoryManager::remember_repository(std::string_view path) {
    std::string key = repository_key(path);
    std::unique_lock lock(known_mutex_);
    known_repositories_[key] = unix_seconds_now();
    return key;
}

// Also memory only. The entry leaves the file when an edit for the returned key runs and finds
// nothing in memory.
std::string RepositoryManager::forget_repository(std::string_view path) {
    std::string key = repository_key(path);
    std::unique_lock lock(known_mutex_);
    known_repositories_.erase(key);
    return key;
}

void RepositoryManager::notify_repository_list_updated() const {
    send_signal(state_signal::RepositoryListUpdated{}, "Failed to send RepositoryListUpdated signal: {}");
}

void RepositoryManager::await_clones(std::chrono::steady_clock::time_point deadline) {
    std::vector<CloneTask> tasks;
    {
        std::lock_guard lock(clones_mutex_);
        // Taking the whole list leaves the member empty and frees the lock, so the waits below do
        // not block code that needs it.
        tasks.swap(clone_tasks_);
    }
    for (auto& task : tasks) {
        task.token.set();
        // All clones share the one deadline. Once it has passed, the remaining waits return at
        // once, and a clone that is not finished is logged and no longer waited for here.
        if (task.finished.wait_until(deadline) != std::future_status::ready) {
            log().warn("The clone into {} did not stop in time; its folder may be left behind", task.key);
        }
    }
}

// Also run by the destructor, so it may run twice; the second pass finds the session and pending
// lists already emptied. The single deadline, computed first, covers clones and transfers
// together, so time spent on clones is no longer available for transfers.
void RepositoryManager::shutdown_all() {
    const auto deadline = std::chrono::steady_clock::now() + limits_.exit_wait;
    {
        std::lock_guard serial(switch_mutex_);
        // Set before anything is torn down. A switch already holding the lock finishes its swap
        // first, and its session is then collected below.
        closed_ = true;
    }
    log().info("RepositoryManager: Shutting down all repository sessions");
    if (services_->drop_parked_state_receiver()) {
        log().info("The page never took the state signals; dropped them so that no sender waits at exit");
    }
    cancel_clones();
    await_clones(deadline);

    // Handles are gathered under the locks and shut down after their release, because a session
    // that is ending may take until the deadline. Clone entries carry no context and are simply
    // cleared.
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
    std::vector<PendingShutdown> pending;
    {
        std::lock_guard lock(pending_mutex_);
        pending.swap(pending_shutdowns_);
    }
    // Shut-downs already under way stop waiting for a transfer at the same deadline.
    for (auto& p : pending) p.context->limit_transfer_wait(deadline);
    log().info("RepositoryManager: Shutting down {} active repository contexts", contexts.size());
    ShutdownLimits limits;
    limits.transfer_deadline = deadline;
    for (const auto& context : contexts) context->shutdown(limits);
    // These contexts already have a background thread in shutdown(); this call comes on top of it
    // and passes the exit limits.
    for (auto& p : pending) p.context->shutdown(limits);
    pending.clear();  // joins the background threads, which have ended or given up by now
    log().info("RepositoryManager: All repository sessions shut down");
}

}  // namespace app::state_management
