/*
 * Runs clones and creations of repositories and keeps them from colliding over a folder.
 * clone_repository checks the target, registers a provisioning entry under the folder's real path
 * and starts a detached thread, where run_clone_lifecycle has a job do the git work and applies
 * its throttled progress to the entry. Success turns the entry into a known repository; failure
 * goes to cleanup_failed_clone. Code that changes or removes an entry first compares operation
 * ids, so a late step cannot touch a newer clone of the same path.
 */
#include "app/state_management/clone_lifecycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/logging.hpp"
#include "app/state_management/repository_manager.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/remove_dir_all.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "shared_contracts/concurrency/job_frame.hpp"
#include "shared_contracts/concurrency/join_handle.hpp"
#include "shared_contracts/random_id.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::state_management {
namespace sc = shared_contracts;
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return target_logger(kRepositoryManagerLogTarget); }

sc::BackendError generic(std::string text) { return sc::BackendError::generic(std::move(text)); }

struct RepositoryDeleter {
    void operator()(git_repository* r) const { git_repository_free(r); }
};

// A relative target of a clone or a creation would land wherever the process happens to run.
// A target the system can take as it is (a NUL byte would cut it short and make the repository
// elsewhere) and that does not depend on the process's working folder.
sc::Result<void> check_target_path(std::string_view target_path) {
    if (const auto refusal = git_logic::repository::local_path_refusal(target_path))
        return std::unexpected(generic(fmt::format("Invalid target path: {}", *refusal)));
    if (fs::path(std::string(target_path)).is_absolute()) return {};
    return std::unexpected(generic(fmt::format("Target path must be an absolute path: {}", target_path)));
}

}  // namespace

// ---- throttle and sink ----------------------------------------------------------------------

bool CloneProgressThrottle::admit(const CloneStep& step, TimePoint now) {
    // Passes the first step, a change of kind, a fraction that moved far enough either way, or a
    // step that comes once the interval has gone by. The distance is measured from the last step
    // let through, not the last one seen, so many small moves add up and pass in the end.
    const bool pass = !last_kind_ || *last_kind_ != step.kind ||
                      std::fabs(step.fraction - last_fraction_) >= kMinFractionChange || now - last_time_ >= kInterval;
    if (pass) {
        last_kind_ = step.kind;
        last_fraction_ = step.fraction;
        last_time_ = now;
    }
    return pass;
}

void CloneProgressSink::post(CloneStep step) {
    std::lock_guard lock(mutex_);
    // There is room for one step: a newer one replaces a step not yet taken, so a slow reader
    // skips ahead instead of falling behind.
    pending_ = std::move(step);
    cv_.notify_all();
}

void CloneProgressSink::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

std::optional<CloneStep> CloneProgressSink::next() {
    std::unique_lock lock(mutex_);
    // A pending step is handed out even after close. Nothing is returned only when the sink is
    // closed and empty, so the last step posted is not lost.
    cv_.wait(lock, [&] { return pending_.has_value() || closed_; });
    std::optional<CloneStep> step = std::move(pending_);
    // A moved-from optional still counts as holding a value, so without the reset the next wait
    // would return at once with a hollow step.
    pending_.reset();
    return step;
}

// ---- the lifecycle --------------------------------------------------------------------------

void cleanup_failed_clone(RepositoryManager& manager, const std::string& key, const std::string& operation_id,
                          const std::string& message) {
    log().error("Clone failed for {}: {}", key, message);
    // The entry stays while the folder is removed, so that no other clone can take the path and
    // lose its folder to this clean-up.
    std::optional<LifecycleOperation> operation = manager.with_sessions([&](auto& sessions) {
        std::optional<LifecycleOperation> found;
        if (auto it = sessions.find(key); it != sessions.end()) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&it->second);
                p && p->operation.operation_id == operation_id)
                found = p->operation;
        }
        return found;
    });
    // No entry carries this id any more, so the folder may belong to someone else and is left
    // alone.
    if (!operation) return;

    std::error_code ec;
    const fs::path target(operation->target_path);
    // Only a folder this operation made is removed; one that stood there before the clone is kept.
    if (operation->created_target_dir && fs::exists(target, ec)) {
        log().info("Cleaning up created directory after failed operation: {}", operation->target_path);
        if (auto removed = git_logic::repository::remove_dir_all(target))
            log().error("Failed to cleanup directory {}: {}", operation->target_path, removed.message());
    }
    // The entry is looked up again because the first iterator cannot be used outside its own call,
    // and the map may have changed during the removal.
    manager.with_sessions([&](auto& sessions) {
        if (auto it = sessions.find(key); it != sessions.end()) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&it->second);
                p && p->operation.operation_id == operation_id)
                sessions.erase(it);
        }
    });
    manager.notify_repository_list_updated();
}

void run_clone_lifecycle(RepositoryManager& manager, const std::string& operation_id, CloneRequest request) {
    const std::string key = repository_key(request.target_path);
    // clone_repository leaves the accounts for this function to fill in, so the settings are read
    // when the clone starts to run.
    request.accounts = manager.services()->persistence->load_settings().authenticated_accounts;
    request.log_target = kRepositoryManagerLogTarget;

    auto sink = std::make_shared<CloneProgressSink>();
    auto hook = manager.clone_report_hook();
    auto job = sc::concurrency::spawn_job([sink, hook, operation_id, request]() -> sc::Result<void> {
        // Closes the sink on a normal return and on an exception alike. Without it the loop that
        // reads the sink would wait for ever once the job had ended.
        struct CloseAtEnd {
            CloneProgressSink& sink;
            ~CloseAtEnd() { sink.close(); }
        } close_at_end{*sink};
        CloneProgressThrottle throttle;
        return clone_repository_blocking(request, [&](const CloneStep& step) {
            // The hook sees each step; the throttle only limits what goes on to the sink.
            if (hook) hook(operation_id, step);
            if (throttle.admit(step, std::chrono::steady_clock::now())) sink->post(step);
        });
    });
    // Progress is applied here, in order; the clone thread never waits for the page.
    while (auto step = sink->next()) manager.apply_clone_step(key, operation_id, *step);
    // The loop above ends when the job closes the sink, so little is left to wait for here.
    auto outcome = job.join();

    // The result has two layers: the outer one fails when the job threw, the inner one carries the
    // clone's own error.
    if (!outcome) {
        cleanup_failed_clone(manager, key, operation_id, "Clone task panicked: " + outcome.error().to_string());
        return;
    }
    if (!*outcome) {
        const auto* generic_error = outcome->error().get_if<sc::BackendError::Generic>();
        cleanup_failed_clone(manager, key, operation_id, generic_error ? generic_error->text : outcome->error().display());
        return;
    }
    log().info("Clone completed successfully for {}", key);
    const std::int64_t last_opened = unix_seconds_now();
    // The repository joins the known list before its provisioning entry is erased, so there is no
    // moment when it is in neither.
    manager.with_known_repositories([&](auto& known) { known[key] = last_opened; });
    manager.with_sessions([&](auto& sessions) {
        if (auto it = sessions.find(key); it != sessions.end()) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&it->second);
                p && p->operation.operation_id == operation_id)
                sessions.erase(it);
        }
    });
    // The callback keeps its own copy of the key, so it does not depend on this function still
    // running.
    manager.persist_workspace_queued(key, [key](const sc::Result<void>& persisted) {
        if (!persisted) {
            log().error("Failed to persist workspace after clone: {}", persisted.error().display());
        } else {
            log().info("Added cloned repository to known list: {}", key);
        }
    });
    manager.notify_repository_list_updated();
}

// ---- repository creation --------------------------------------------------------------------

sc::Result<void> init_repository_blocking(const std::string& target_path) {
    git_logic::repository::ensure_libgit2();
    git_repository_init_options options;
    git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
    // MKDIR and MKPATH create the folder and any missing parents. Since NO_REINIT is not among the
    // flags, a repository already at the path is not an error.
    options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    options.mode = 0;
    git_repository* raw = nullptr;
    const int rc = git_repository_init_ext(&raw, target_path.c_str(), &options);
    // Owned before the result is checked, so that both ways out free it. A null pointer left by a
    // failure is not passed to the deleter.
    std::unique_ptr<git_repository, RepositoryDeleter> repository(raw);
    if (rc < 0) return std::unexpected(generic("Failed to initialize repository: " + sc::GitError::last(rc).text()));
    return {};
}

// ---- the manager's side of clones -------------------------------------------------------------

sc::Result<std::string> RepositoryManager::clone_repository(std::string_view url, std::string_view target_path) {
    // Registrations run one at a time from the first check to the insertion, so two calls cannot
    // both find the same folder free.
    std::lock_guard serial(clone_register_mutex_);
    const auto in_progress = [&] { return std::unexpected(generic(std::string(kOperationInProgressText))); };
    if (auto refusal = git_logic::operations::clone_url_refusal(url)) return std::unexpected(generic(*refusal));
    if (auto absolute = check_target_path(target_path); !absolute) return std::unexpected(absolute.error());
    const fs::path target{std::string(target_path)};
    // Another spelling of a folder a clone, a creation or a session already owns is the same folder.
    const auto owned = [&](const std::string& resolved) {
        // A path is taken by a session under exactly this key, or by a running clone or creation
        // whose folder it is nested with.
        std::shared_lock lock(sessions_mutex_);
        return sessions_.contains(resolved) || clone_owning_locked(resolved) != nullptr ||
               creation_owning_locked(resolved);
    };
    // A first check before anything is made on disk. It is repeated further down with the real
    // path, which can be read only once the folder exists.
    if (owned(resolved_folder_key(target_path))) return in_progress();

    std::error_code ec;
    bool created = false;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return std::unexpected(generic("Target path exists but is not a directory"));
        fs::directory_iterator listing(target, ec);
        if (ec) return std::unexpected(generic("Failed to read target directory: " + ec.message()));
        // An iterator that starts at the end means an empty folder; the rest of the listing need
        // not be read.
        if (listing != fs::directory_iterator())
            return std::unexpected(generic("Target directory is not empty. Git cannot clone into a non-empty directory."));
    } else {
        fs::create_directories(target, ec);
        if (ec) return std::unexpected(generic("Failed to create target directory: " + ec.message()));
        // Set only when the folder was missing before. This is what later allows
        // cleanup_failed_clone to delete it.
        created = true;
    }
    // The clone is registered, listed and stored under the folder's real path, the key its
    // session will have once it is opened.
    const fs::path real = fs::canonical(target, ec);
    if (ec) return std::unexpected(generic("Failed to read target directory: " + ec.message()));
    const std::string path_text = real.string();
    const std::string key = repository_key(path_text);
    if (owned(key)) return in_progress();

    LifecycleOperation operation;
    operation.target_path = path_text;
    operation.operation_id = sc::random_id();
    operation.current_step = "Initializing...";
    operation.progress_percent = 0.0f;
    operation.created_target_dir = created;
    // The id and the token are copied out before the operation is moved into the map. The token
    // travels with the request, while cancel_clone sets the one held by the entry.
    const std::string operation_id = operation.operation_id;
    const git_logic::operations::CancellationFlag token = operation.cancellation_token;
    {
        std::unique_lock lock(sessions_mutex_);
        // A switch may have opened the path meanwhile.
        if (sessions_.contains(key) || clone_owning_locked(key) || creation_owning_locked(key)) return in_progress();
        sessions_.emplace(key, session_entry::Provisioning{std::move(operation)});
    }

    // The thread is detached and cannot be joined, so this promise marks its end; the shared
    // future kept in clone_tasks_ can be waited on instead.
    auto promise = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(clones_mutex_);
        // Finished tasks are dropped at each new registration, so the list does not keep growing.
        // A wait of zero seconds only asks whether the task has ended.
        std::erase_if(clone_tasks_, [](const CloneTask& task) {
            return task.finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        clone_tasks_.push_back(CloneTask{key, token, promise->get_future().share()});
    }
    CloneRequest request{std::string(url), path_text, {}, token};
    try {
        // The thread shares ownership of the manager, so the reference given to
        // run_clone_lifecycle stays valid until the clone ends.
        std::thread([self = shared_from_this(), operation_id, request = std::move(request), promise]() mutable {
            // An exception leaving the thread's function would end the whole process, so it is
            // logged here and the promise is still fulfilled below.
            try {
                run_clone_lifecycle(*self, operation_id, std::move(request));
            } catch (const std::exception& e) {
                log().error("Clone lifecycle of {} ended unexpectedly: {}", operation_id, e.what());
            } catch (...) {
                log().error("Clone lifecycle of {} ended unexpectedly", operation_id);
            }
            promise->set_value();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread started, so the promise is fulfilled here and the task counts as finished. The
        // registration is then undone in the same way as for a failed clone.
        promise->set_value();
        cleanup_failed_clone(*this, key, operation_id, fmt::format("Clone task panicked: {}", e.what()));
        return std::unexpected(generic(fmt::format("Failed to start the clone: {}", e.what())));
    }
    notify_repository_list_updated();
    return operation_id;
}

sc::Result<void> RepositoryManager::create_repository(std::string_view target_path) {
    if (auto absolute = check_target_path(target_path); !absolute) return absolute;
    // Checked and held under the lock clone registrations take: a clone registered before is
    // seen here, one registered after sees the hold.
    const std::string folder = resolved_folder_key(target_path);
    {
        std::lock_guard serial(clone_register_mutex_);
        std::unique_lock lock(sessions_mutex_);
        if (clone_owning_locked(folder) || creation_owning_locked(folder))
            return std::unexpected(generic(std::string(kOperationInProgressText)));
        creating_.insert(folder);
    }
    // Gives the folder up on every way out of the block below, errors included. It refers to
    // `folder`, which is declared outside that block and so outlives it.
    struct Hold {
        RepositoryManager& manager;
        const std::string& folder;
        ~Hold() {
            std::unique_lock lock(manager.sessions_mutex_);
            manager.creating_.erase(folder);
        }
    };
    std::string real;
    {
        const Hold hold{*this, folder};
        // The inner lambda copies the hook under clones_mutex_ and returns before the hook is
        // called, so a hook may take that mutex itself.
        if (CreateHeldHook hook = [&] { std::lock_guard lock(clones_mutex_); return create_held_hook_; }()) hook(folder);
        const std::string path_text(target_path);
        const sc::concurrency::JobFrame frame("Task panicked");
        // The frame turns an exception into an error value, so a thrown failure and one reported
        // by libgit2 are checked separately.
        auto initialised = frame.run([&] { return init_repository_blocking(path_text); });
        if (!initialised) return std::unexpected(generic(initialised.error()));
        if (!*initialised) return std::move(*initialised);
        // Once on disk the folder is no clone's target any more (it is not empty).
        std::error_code ec;
        const fs::path canonical = fs::canonical(fs::path(path_text), ec);
        // If the real path cannot be read, the caller's spelling is used.
        real = ec ? path_text : canonical.string();
    }
    // The hold has ended with the block above. Were it still in place, creation_owning_locked
    // would report the folder as owned by a creation.
    return switch_to(real);
}

void RepositoryManager::set_create_held_hook(CreateHeldHook hook) {
    std::lock_guard lock(clones_mutex_);
    create_held_hook_ = std::move(hook);
}

// True means that a clone with this id was found and its flag set, not that it has stopped. The
// clone ends later on its own thread, and its entry stays until then.
bool RepositoryManager::cancel_clone(std::string_view operation_id) {
    std::optional<git_logic::operations::CancellationFlag> token;
    {
        std::shared_lock lock(sessions_mutex_);
        for (const auto& [path, entry] : sessions_) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&entry); p && p->operation.operation_id == operation_id) {
                token = p->operation.cancellation_token;
                break;
            }
        }
    }
    if (!token) return false;
    token->set();
    log().info("Cancelled lifecycle operation {}", operation_id);
    return true;
}

// Tokens are gathered under the shared lock and set after its release. The count is of clones
// asked to stop; nothing here waits for them.
std::size_t RepositoryManager::cancel_clones() {
    std::vector<git_logic::operations::CancellationFlag> tokens;
    {
        std::shared_lock lock(sessions_mutex_);
        for (const auto& [path, entry] : sessions_) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&entry)) tokens.push_back(p->operation.cancellation_token);
        }
    }
    for (const auto& token : tokens) token.set();
    if (!tokens.empty()) log().info("Cancelled {} running clones", tokens.size());
    return tokens.size();
}

std::string resolved_folder_key(std::string_view path) {
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(std::string(path)), ec);
    if (ec) folder = fs::path(std::string(path));
    // weakly_canonical resolves the part of the path that exists, links included, and only tidies
    // the rest. If /a/link points to /b and /b/new does not exist, "/a/link/new/../x" gives /b/x
    // before repository_key is applied.
    fs::path real = fs::weakly_canonical(folder, ec);
    // The fallback works on the text alone and leaves links unresolved.
    if (ec) real = folder.lexically_normal();
    return repository_key(real.string());
}

// The caller must hold sessions_mutex_, shared or exclusive. The result points into sessions_, so
// it must not be used after that lock is released.
const LifecycleOperation* RepositoryManager::clone_owning_locked(const std::string& resolved) const {
    for (const auto& [key, entry] : sessions_) {
        const auto* p = std::get_if<session_entry::Provisioning>(&entry);
        if (p == nullptr) continue;
        if (git_logic::worktree::is_at_or_below(key, resolved)) return &p->operation;
    }
    return nullptr;
}

bool RepositoryManager::creation_owning_locked(const std::string& resolved) const {
    return std::any_of(creating_.begin(), creating_.end(),
                       [&](const std::string& key) { return git_logic::worktree::is_at_or_below(key, resolved); });
}

bool RepositoryManager::is_being_cloned(std::string_view path) const {
    // Resolving reads the disk, so it is done before the lock is taken.
    const std::string resolved = resolved_folder_key(path);
    std::shared_lock lock(sessions_mutex_);
    return clone_owning_locked(resolved) != nullptr;
}

// Returns false, and notifies nobody, when the entry is gone or belongs to another operation.
bool RepositoryManager::apply_clone_step(const std::string& key, const std::string& operation_id,
                                         const CloneStep& step) {
    bool applied = false;
    {
        std::unique_lock lock(sessions_mutex_);
        if (auto it = sessions_.find(key); it != sessions_.end()) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&it->second);
                p && p->operation.operation_id == operation_id) {
                p->operation.progress_percent = step.fraction;
                p->operation.current_step = step.text;
                applied = true;
            }
        }
    }
    // Sent after the block above has released sessions_mutex_, so the notification does not run
    // under the exclusive lock.
    if (applied) notify_repository_list_updated();
    return applied;
}

void RepositoryManager::set_clone_report_hook(CloneReportHook hook) {
    std::lock_guard lock(clones_mutex_);
    clone_report_hook_ = std::move(hook);
}

// Returns a copy, which run_clone_lifecycle takes once before its job starts. A hook set later
// does not reach a clone already running.
RepositoryManager::CloneReportHook RepositoryManager::clone_report_hook() const {
    std::lock_guard lock(clones_mutex_);
    return clone_report_hook_;
}

}  // namespace app::state_management
