#include "app/state_management/clone_lifecycle.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/logging.hpp"
#include "app/state_management/repository_manager.hpp"
#include "auth_logic/account_credentials.hpp"
#include "git_logic/libgit2_runtime.hpp"
#include "git_logic/operations/remote_transfer.hpp"
#include "git_logic/read_ops/open_repository.hpp"
#include "git_logic/read_ops/remove_dir_all.hpp"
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

}  // namespace

// ---- steps and throttle -------------------------------------------------------------------

CloneStep clone_step_for(const git_indexer_progress& p) {
    const auto total = p.total_objects;
    const auto received = p.received_objects;
    const auto indexed = p.indexed_objects;
    const auto local = p.local_objects;
    const float t = static_cast<float>(total);
    if (total > 0 && received < total) {
        return {CloneStep::Kind::Receiving, fmt::format("Receiving objects: {}/{}", received, total),
                static_cast<float>(received) / t * 0.5f};
    }
    if (total > 0 && indexed < total) {
        return {CloneStep::Kind::Resolving, fmt::format("Resolving deltas: {}/{}", indexed, total),
                static_cast<float>(indexed) / t * 0.3f + 0.5f};
    }
    if (total > 0) return {CloneStep::Kind::CheckingOut, "Checking out files...", 0.9f};
    if (local > 0) return {CloneStep::Kind::LocalObjects, fmt::format("Processing local objects: {}", local), 0.5f};
    return {CloneStep::Kind::Connecting, "Connecting to remote...", 0.1f};
}

bool CloneProgressThrottle::admit(const CloneStep& step, TimePoint now) {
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
    cv_.wait(lock, [&] { return pending_.has_value() || closed_; });
    std::optional<CloneStep> step = std::move(pending_);
    pending_.reset();
    return step;
}

// ---- the clone job --------------------------------------------------------------------------

sc::Result<void> clone_repository_blocking(const CloneRequest& request,
                                           const std::function<void(const CloneStep&)>& report) {
    if (request.token.is_set()) return std::unexpected(generic(std::string(kCloneCancelledText)));
    report(CloneStep{CloneStep::Kind::Initializing, "Initializing clone...", 0.0f});

    git_logic::ensure_libgit2();
    // Credentials (the signed-in account's token for the host, SSH keys for ssh remotes), host
    // key and certificate checks, and cancellation in every progress callback.
    git_logic::operations::RemoteTransfer transfer(kRepositoryManagerLogTarget, request.accounts, request.token,
                                                   request.url);
    transfer.on_transfer_counts([&](const git_indexer_progress& stats) { report(clone_step_for(stats)); });

    git_clone_options options;
    git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
    options.fetch_opts.callbacks = transfer.callbacks();

    git_repository* raw = nullptr;
    const int rc = git_clone(&raw, request.url.c_str(), request.target_path.c_str(), &options);
    std::unique_ptr<git_repository, RepositoryDeleter> repository(raw);
    if (rc < 0) {
        const sc::GitError error = sc::GitError::last(rc);
        if (rc == GIT_EUSER || transfer.cancelled()) return std::unexpected(generic(std::string(kCloneCancelledText)));
        if (std::string stalled = transfer.stall_text(); !stalled.empty())
            return std::unexpected(generic("Clone failed: " + stalled));
        return std::unexpected(generic("Clone failed: " + auth_logic::redact_url_userinfo(error.text())));
    }
    report(CloneStep{CloneStep::Kind::Completed, "Clone completed", 1.0f});
    return {};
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
    if (!operation) return;

    std::error_code ec;
    const fs::path target(operation->target_path);
    if (operation->created_target_dir && fs::exists(target, ec)) {
        log().info("Cleaning up created directory after failed operation: {}", operation->target_path);
        if (auto removed = git_logic::read_ops::remove_dir_all(target))
            log().error("Failed to cleanup directory {}: {}", operation->target_path, removed.message());
    }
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
    request.accounts = manager.services()->persistence->load_settings().authenticated_accounts;

    auto sink = std::make_shared<CloneProgressSink>();
    auto hook = manager.clone_report_hook();
    auto job = sc::concurrency::spawn_job([sink, hook, operation_id, request]() -> sc::Result<void> {
        struct CloseAtEnd {
            CloneProgressSink& sink;
            ~CloseAtEnd() { sink.close(); }
        } close_at_end{*sink};
        CloneProgressThrottle throttle;
        return clone_repository_blocking(request, [&](const CloneStep& step) {
            if (hook) hook(operation_id, step);
            if (throttle.admit(step, std::chrono::steady_clock::now())) sink->post(step);
        });
    });
    // Progress is applied here, in order; the clone thread never waits for the page.
    while (auto step = sink->next()) manager.apply_clone_step(key, operation_id, *step);
    auto outcome = job.join();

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
    manager.with_known_repositories([&](auto& known) { known[key] = last_opened; });
    manager.with_sessions([&](auto& sessions) {
        if (auto it = sessions.find(key); it != sessions.end()) {
            if (auto* p = std::get_if<session_entry::Provisioning>(&it->second);
                p && p->operation.operation_id == operation_id)
                sessions.erase(it);
        }
    });
    if (auto persisted = manager.persist_workspace(); !persisted) {
        log().error("Failed to persist workspace after clone: {}", persisted.error().display());
    } else {
        log().info("Added cloned repository to known list: {}", key);
    }
    manager.notify_repository_list_updated();
}

// ---- repository creation --------------------------------------------------------------------

sc::Result<void> init_repository_blocking(const std::string& target_path) {
    git_logic::ensure_libgit2();
    git_repository_init_options options;
    git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
    options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    options.mode = 0;
    git_repository* raw = nullptr;
    const int rc = git_repository_init_ext(&raw, target_path.c_str(), &options);
    std::unique_ptr<git_repository, RepositoryDeleter> repository(raw);
    if (rc < 0) return std::unexpected(generic("Failed to initialize repository: " + sc::GitError::last(rc).text()));
    return {};
}

// ---- the manager's side of clones -------------------------------------------------------------

sc::Result<std::string> RepositoryManager::clone_repository(std::string_view url, std::string_view target_path) {
    std::lock_guard serial(clone_register_mutex_);
    const std::string key = repository_key(target_path);
    const std::string path_text(target_path);
    const auto in_progress = [&] { return std::unexpected(generic(std::string(kOperationInProgressText))); };
    {
        std::shared_lock lock(sessions_mutex_);
        if (sessions_.contains(key)) return in_progress();
    }

    const fs::path target(path_text);
    std::error_code ec;
    bool created = false;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return std::unexpected(generic("Target path exists but is not a directory"));
        fs::directory_iterator listing(target, ec);
        if (ec) return std::unexpected(generic("Failed to read target directory: " + ec.message()));
        if (listing != fs::directory_iterator())
            return std::unexpected(generic("Target directory is not empty. Git cannot clone into a non-empty directory."));
    } else {
        fs::create_directories(target, ec);
        if (ec) return std::unexpected(generic("Failed to create target directory: " + ec.message()));
        created = true;
    }

    LifecycleOperation operation;
    operation.target_path = path_text;
    operation.operation_id = sc::random_id();
    operation.current_step = "Initializing...";
    operation.progress_percent = 0.0f;
    operation.created_target_dir = created;
    const std::string operation_id = operation.operation_id;
    const git_logic::operations::CancellationFlag token = operation.cancellation_token;
    {
        std::unique_lock lock(sessions_mutex_);
        // A switch may have opened the path meanwhile.
        if (sessions_.contains(key)) return in_progress();
        sessions_.emplace(key, session_entry::Provisioning{std::move(operation)});
    }

    auto promise = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(clones_mutex_);
        std::erase_if(clone_tasks_, [](const CloneTask& task) {
            return task.finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        clone_tasks_.push_back(CloneTask{key, token, promise->get_future().share()});
    }
    CloneRequest request{std::string(url), path_text, {}, token};
    try {
        std::thread([self = shared_from_this(), operation_id, request = std::move(request), promise]() mutable {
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
        promise->set_value();
        cleanup_failed_clone(*this, key, operation_id, fmt::format("Clone task panicked: {}", e.what()));
        return std::unexpected(generic(fmt::format("Failed to start the clone: {}", e.what())));
    }
    notify_repository_list_updated();
    return operation_id;
}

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

bool RepositoryManager::is_being_cloned(std::string_view path) const {
    const std::string key = repository_key(path);
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(key);
    return it != sessions_.end() && std::holds_alternative<session_entry::Provisioning>(it->second);
}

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
    if (applied) notify_repository_list_updated();
    return applied;
}

void RepositoryManager::set_clone_report_hook(CloneReportHook hook) {
    std::lock_guard lock(clones_mutex_);
    clone_report_hook_ = std::move(hook);
}

RepositoryManager::CloneReportHook RepositoryManager::clone_report_hook() const {
    std::lock_guard lock(clones_mutex_);
    return clone_report_hook_;
}

}  // namespace app::state_management
