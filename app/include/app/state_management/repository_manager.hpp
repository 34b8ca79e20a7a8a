#pragma once
// RepositoryManager: the one owner of repository sessions. It keeps the known repositories with
// the time each was last opened, the sessions map (an open RepositoryContext or a clone in
// progress per path) and the active path; opens and switches repositories, lists them for the
// page, writes the known list to workspace.json and shuts every session down at exit.
//
// Sessions are keyed by the canonical repository: the real path of its working tree (of its Git
// folder when bare), so every spelling of one folder ("x/.", "x/..", a symlink, a trailing "/",
// the Git folder itself) names one session and one processor. Two working trees of one
// repository are two sessions: each has its own HEAD, index and paused operation, and they meet
// only at references, which move by compare-and-swap.
//
// Switches install their session one at a time; no lock is held while anything is waited for.
// A replaced context is shut down in the background; a later switch back to its repository
// waits for that shut-down at most `SessionLimits::switch_back_wait` and is refused after that,
// so two processors never act on one working tree and no open waits behind a silent server.
// shutdown_all ends within `SessionLimits::exit_wait` whatever a transfer does.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/state_management/app_services.hpp"
#include "app/state_management/clone_lifecycle.hpp"
#include "app/state_management/repository_context.hpp"
#include "git_logic/operations/cancellation_flag.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/state_payloads.hpp"

namespace app::state_management {

inline constexpr const char* kRepositoryManagerLogTarget = "git_stravel::state_management::repository_manager";

// The key of a path in the sessions map and the known list: its text (U+FFFD for what cannot be
// represented) with "\\" made "/" and trailing "/" removed.
std::string repository_key(std::string_view path);
// The canonical key of the repository at `path` (which libgit2 opens): the real path of its
// working tree, or of its Git folder when it is bare; the libgit2 or file-system failure text.
std::expected<std::string, std::string> canonical_repository_key(std::string_view path);

// The bounds of the waits of switches and of the exit.
struct SessionLimits {
    // How long a switch back waits for the replaced session of the same repository to end.
    std::chrono::milliseconds switch_back_wait{10000};
    // How long the exit waits, in all, for clones and transfers to stop after their cancellation.
    std::chrono::milliseconds exit_wait{8000};
};
// The key of `path` resolved as far as it exists: made absolute, "." and ".." and symlinks of the
// existing part resolved; for paths that may not name a repository yet (clone and create targets).
std::string resolved_folder_key(std::string_view path);
// The current time in whole Unix seconds; 0 before 1970.
std::int64_t unix_seconds_now();

// A clone in progress into a path.
struct LifecycleOperation {
    std::string target_path;
    std::string operation_id;
    std::string operation_type = "Clone";
    std::string current_step;
    float progress_percent = 0.0f;
    git_logic::operations::CancellationFlag cancellation_token;
    bool created_target_dir = false;
};

namespace session_entry {
struct Active {
    RepositoryContextHandle context;
};
struct Provisioning {
    LifecycleOperation operation;
};
}  // namespace session_entry
using SessionEntry = std::variant<session_entry::Active, session_entry::Provisioning>;

class RepositoryManager : public std::enable_shared_from_this<RepositoryManager> {
public:
    // Reads the known repositories from workspace.json.
    explicit RepositoryManager(AppServicesHandle services, ContextOptions context_options = {},
                               SessionLimits limits = {});
    ~RepositoryManager();

    const AppServicesHandle& services() const { return services_; }

    // How a switch treats the known list. `Open` (the commands) records the repository as opened
    // now, adding it when it is not listed. `Reopen` (the eager load at start-up, which chose
    // the repository from a read of workspace.json made without its lock) only refreshes
    // `last_opened` of an entry the file still has: a repository another process removed since
    // that read stays removed, and leaves this process's list too.
    enum class ListUse { Open, Reopen };
    // Opens `path` and makes it the active repository.
    shared_contracts::Result<void> switch_to(std::string_view path, ListUse list_use = ListUse::Open);

    // Closes the active repository (its session ends in the background); the page is told no
    // repository is open. False when none was open.
    bool close_active();
    // Why opening the last repository failed while none was open (the eager load at start-up,
    // an open from the hub), until a later open succeeds.
    std::optional<shared_contracts::app_repo_status::OpenFailed> open_failure() const;

    RepositoryContextHandle active_context() const;
    std::optional<processor::ControlSender> active_control_sender() const;
    std::vector<shared_contracts::RepositoryEntry> repository_entries() const;
    // Applies this process's entry for `key` (a key of the known list) to workspace.json: the
    // file is read, the entry set to what the known list holds (or removed when the list no
    // longer has it) and written, all under the file's lock, so that what other processes
    // sharing the folder wrote meanwhile stays. Their changes reach this process's list at its
    // next start. The edit goes through the file's queue of edits (state_file_edits.hpp), where
    // edits queued behind a held lock fold into one save; `done` gets the outcome on the queue's
    // thread. Each edit writes what the known list holds when it lands, so a later one is never
    // overwritten by an earlier one. With `ListUse::Reopen` an entry the file no longer has is
    // not written back, and is dropped from the known list (the page is told).
    using SaveDone = std::function<void(const shared_contracts::Result<void>&)>;
    void persist_workspace_queued(const std::string& key, SaveDone done, ListUse list_use = ListUse::Open);
    // The same, waiting for the outcome.
    shared_contracts::Result<void> persist_workspace(const std::string& key);
    // Sets the page's panel sizes in workspace.json the same way, the file's known list kept;
    // `done` gets the save's error text.
    void persist_workspace_layout(const shared_contracts::PanelSizes& panel_sizes,
                                  std::function<void(const persistence::SaveResult&)> done) const;
    // The known list: records `path` (separators normalised) as opened now, or forgets it.
    // Both return the normalised path.
    std::string remember_repository(std::string_view path);
    std::string forget_repository(std::string_view path);
    void notify_repository_list_updated() const;
    // At exit: refuses later switches, drops a never-taken state receiver, cancels clones and
    // waits for their clean-up, shuts every context down one after another and waits for
    // shut-downs already under way; clones and transfers are waited for until one deadline,
    // `SessionLimits::exit_wait` from the start.
    void shutdown_all();

    // ---- clones (the manager must be owned by a shared pointer) ----
    // Checks the target, registers a Provisioning entry under the target's real path and starts
    // the clone; the operation id. Failures (Generic): "Target path must be an absolute path:
    // {}", "Operation already in progress for this path", "Target path exists
    // but is not a directory", "Failed to read target directory: {}", "Target directory is not
    // empty. Git cannot clone into a non-empty directory.", "Failed to create target
    // directory: {}".
    shared_contracts::Result<std::string> clone_repository(std::string_view url, std::string_view target_path);
    // Initialises a repository at `target_path` (creating missing folders) and opens it under
    // its real path. The folder is held from the check that no clone owns it until the
    // repository is on disk, so no clone starts into it meanwhile, under any spelling. Failures
    // (Generic): "Target path must be an absolute path: {}", "Operation already in progress
    // for this path", "Failed to initialize repository: {}", or the switch's.
    shared_contracts::Result<void> create_repository(std::string_view target_path);
    // For tests: called on the creating thread once a creation holds its folder (its resolved
    // key), before the repository is initialised.
    using CreateHeldHook = std::function<void(const std::string& folder)>;
    void set_create_held_hook(CreateHeldHook hook);
    // Cancels the clone with this operation id; false when no registered clone has it.
    bool cancel_clone(std::string_view operation_id);
    // Cancels every running clone (a signal ending the process); how many there were. Each puts
    // its target back as it was before and ends by itself.
    std::size_t cancel_clones();
    // Whether a clone in progress owns `path`: its target under any spelling ("T/.", "T/.git",
    // a symlink to T, a trailing "/") or anything inside it.
    bool is_being_cloned(std::string_view path) const;
    // Applies a clone's step to its entry (when the entry is still that clone's) and tells the
    // page; false when the entry is gone.
    bool apply_clone_step(const std::string& key, const std::string& operation_id, const CloneStep& step);
    // For tests: sees every step a clone reports, on the clone's thread, before the throttle.
    using CloneReportHook = std::function<void(const std::string& operation_id, const CloneStep& step)>;
    void set_clone_report_hook(CloneReportHook hook);
    CloneReportHook clone_report_hook() const;

    // For the list commands and the clone lifecycle: the maps under their locks.
    template <class F>
    decltype(auto) with_known_repositories(F&& f) {
        std::unique_lock lock(known_mutex_);
        return std::forward<F>(f)(known_repositories_);
    }
    template <class F>
    decltype(auto) with_sessions(F&& f) {
        std::unique_lock lock(sessions_mutex_);
        return std::forward<F>(f)(sessions_);
    }
    std::optional<std::string> active_path() const;

private:
    void send_signal(StateSignal signal, const char* failure_line) const;
    // With the sessions lock held: the clone whose target is `resolved` (a real path's key) or
    // holds it.
    const LifecycleOperation* clone_owning_locked(const std::string& resolved) const;
    // With the sessions lock held: whether a creation under way holds `resolved`.
    bool creation_owning_locked(const std::string& resolved) const;
    // Waits until no shut-down of `key` started by an earlier switch is under way, at most until
    // `deadline`; whether none is.
    bool await_pending_shutdown(const std::string& key, std::chrono::steady_clock::time_point deadline);
    bool shutdown_pending(const std::string& key);
    void start_background_shutdown(const std::string& key, RepositoryContextHandle context);
    // Cancels every clone lifecycle and waits for their ends (at most until `deadline`).
    void await_clones(std::chrono::steady_clock::time_point deadline);
    // The edit of workspace.json that applies this process's entry for `key` (see
    // persist_workspace_queued); false when it changed nothing.
    bool apply_known_entry(shared_contracts::WorkspaceState& workspace, const std::string& key, ListUse list_use);
    // What the page should show now that a switch did not happen.
    shared_contracts::AppRepoStatus status_after_failed_switch(const std::string& key, const std::string& reason);
    // An open, also of the repository already active, records it in the known list as opened
    // now and saves that; the page is told the list changed.
    void record_opened(const std::string& key, ListUse list_use);

    AppServicesHandle services_;
    ContextOptions context_options_;
    SessionLimits limits_;
    std::mutex switch_mutex_;  // held only to install a session: never while waiting
    bool closed_ = false;      // under switch_mutex_: shutdown_all has run
    mutable std::mutex failure_mutex_;
    std::optional<shared_contracts::app_repo_status::OpenFailed> open_failure_;

    mutable std::shared_mutex known_mutex_;
    std::map<std::string, std::int64_t> known_repositories_;
    mutable std::shared_mutex active_mutex_;
    std::optional<std::string> active_path_;
    mutable std::shared_mutex sessions_mutex_;
    std::map<std::string, SessionEntry> sessions_;
    std::set<std::string> creating_;  // under sessions_mutex_: folders (resolved keys) being created

    // Replaced contexts being shut down in the background.
    struct PendingShutdown {
        std::string key;
        RepositoryContextHandle context;
        std::jthread thread;
    };
    std::mutex pending_mutex_;
    std::vector<PendingShutdown> pending_shutdowns_;

    // Clone lifecycles started and not yet seen finished.
    struct CloneTask {
        std::string key;
        git_logic::operations::CancellationFlag token;
        std::shared_future<void> finished;
    };
    std::mutex clone_register_mutex_;  // one clone registration at a time
    mutable std::mutex clones_mutex_;
    std::vector<CloneTask> clone_tasks_;
    CloneReportHook clone_report_hook_;
    CreateHeldHook create_held_hook_;
};

using RepositoryManagerHandle = std::shared_ptr<RepositoryManager>;

}  // namespace app::state_management
