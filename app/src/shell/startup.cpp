/*
 * Chooses the repository to reopen, loads it on a separate thread and builds the state the page
 * begins with. start_eager_load returns the chosen path along with the thread, and that path is
 * later passed to initial_state_script_for. Since the load may still be running by then, the
 * payload describes how far it has got: a cached view, an unavailable repository, a failed
 * opening, an opening in progress or no repository.
 */
#include "app/shell/startup.hpp"

#include <exception>

#include "app/logging.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "shared_contracts/json_writer.hpp"

namespace app::shell {
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace {

spdlog::logger& log() { return target_logger(kShellLogTarget); }

}  // namespace

std::optional<std::string> choose_eager_load_path(const sc::WorkspaceState& workspace) {
    const sc::PersistedRepository* best = nullptr;
    for (const auto& repository : workspace.repositories) {
        // On equal times the later entry wins: with last_opened values 5, 9 and 9, the third is
        // chosen. An empty list leaves the pointer null and gives no path.
        if (best == nullptr || repository.last_opened >= best->last_opened) best = &repository;
    }
    if (best == nullptr) return std::nullopt;
    return best->path;
}

// This is the body of a thread, where an escaping exception would terminate the process, so
// whatever is thrown is caught and logged.
void eager_load_task(const sm::GlobalAppStateHandle& state, const std::string& path) {
    try {
        // The path came from a read of workspace.json without its lock: the switch refreshes the
        // entry only where the file still has it.
        auto switched = state->repository_manager->switch_to(path, sm::RepositoryManager::ListUse::Reopen);
        if (switched) {
            log().info("Eager load completed successfully");
        } else {
            log().error("Eager load failed: {}", switched.error().display());
        }
    } catch (const std::exception& e) {
        log().error("Eager load failed: {}", e.what());
    } catch (...) {
        log().error("Eager load failed: unknown failure");
    }
}

EagerLoad start_eager_load(const sm::GlobalAppStateHandle& state) {
    EagerLoad load;
    load.path = choose_eager_load_path(state->services->persistence->load_workspace());
    if (!load.path) {
        log().info("No recent repositories found - skipping eager load");
        // The thread member stays empty here, so there is nothing to join later.
        return load;
    }
    log().info("Starting eager load of repository: {}", *load.path);
    // The thread gets its own copies of the handle and the path, because load is returned to the
    // caller while the thread runs. The copied handle also keeps the state alive for it.
    load.thread = std::jthread([state, path = *load.path] { eager_load_task(state, path); });
    return load;
}

// Settings and repository entries are filled in for each outcome. After that the first match
// decides: an active context with a view or an unavailable reason, a failed opening, the eager
// path, and last None.
sc::UnifiedStatePayload build_initial_state_payload(const std::optional<std::string>& eager_load_path,
                                                    const sm::GlobalAppState& state) {
    sc::UnifiedStatePayload payload;
    payload.app_settings = sc::AppSettingsPayload{state.services->persistence->load_settings().authenticated_accounts};
    std::vector<sc::RepositoryEntry> entries = state.repository_manager->repository_entries();
    // Counted before the move below, after which entries can no longer be relied on.
    const std::size_t count = entries.size();
    payload.repository_entries = std::move(entries);

    if (auto context = state.repository_manager->active_context()) {
        // The cached view and the processor state are read while the view's lock is held, so the
        // two belong to the same moment.
        const bool ready = context->cached_repo_state->with_read([&](const std::optional<sc::RepoStatePayload>& cached) {
            if (!cached) return false;
            log().info("Injecting cached repo state (Ready) with {} repository entries", count);
            payload.process_state = context->process_state();
            payload.repo_state = *cached;
            return true;
        });
        // A context with neither a cached view nor an unavailable reason falls through, so a
        // repository that is still loading can be shown as opening.
        if (ready || context->unavailable_reason()) {
            payload.process_state = context->process_state();
            payload.app_repo_status = context->repo_status();
            return payload;
        }
    }
    // Must come before the eager path test: that path stays set after the load has failed, and the
    // page would otherwise be told that the opening is still under way.
    if (auto failed = state.repository_manager->open_failure()) {
        log().info("Injecting the failed opening of {} with {} repository entries", failed->path, count);
        payload.app_repo_status = sc::AppRepoStatus{std::move(*failed)};
        return payload;
    }
    if (eager_load_path) {
        std::string normalized = git_logic::repository::normalize_path_separators(*eager_load_path);
        log().info("Injecting InitialOpening state for: {} with {} repository entries", normalized, count);
        payload.app_repo_status = sc::AppRepoStatus{sc::app_repo_status::InitialOpening{std::move(normalized)}};
        return payload;
    }
    log().info("Injecting None state (no repository) with {} repository entries", count);
    payload.app_repo_status = sc::AppRepoStatus{sc::app_repo_status::None{}};
    return payload;
}

std::string initial_state_script(const sc::UnifiedStatePayload& payload) {
    return "window.__INITIAL_STATE_PAYLOAD__ = " + payload.serialize() + ";";
}

// Only serialization is guarded. A standard exception there is logged and gives an empty script,
// which Shell::install takes as nothing to inject; an exception while the payload is built goes to
// the caller.
std::string initial_state_script_for(const std::optional<std::string>& eager_load_path, const sm::GlobalAppState& state) {
    const sc::UnifiedStatePayload payload = build_initial_state_payload(eager_load_path, state);
    try {
        return initial_state_script(payload);
    } catch (const std::exception& e) {
        log().error("Failed to serialize payload for injection: {}", e.what());
        return {};
    }
}

}  // namespace app::shell
