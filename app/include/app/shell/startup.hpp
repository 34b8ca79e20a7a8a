#pragma once
// The process's start-up pieces that need no window: choosing and running the eager load of the
// most recently opened repository, the first state snapshot injected into the page, and the
// ordered shut-down at exit.
//
// Start-up order (main.cpp): state-signal channel, AppServices, RepositoryManager, GlobalAppState,
// then `start_eager_load` (the last repository opens on its own thread while the window and the
// page are being built), then the window; once the window exists `initial_state_script` gives
// the script that defines window.__INITIAL_STATE_PAYLOAD__ before the page's module runs.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/state_management/global_state.hpp"
#include "shared_contracts/persisted_records.hpp"
#include "shared_contracts/state_payloads.hpp"

namespace app::shell {

inline constexpr const char* kShellLogTarget = "git_stravel";

// The entry with the largest `last_opened` (signed comparison); of several with that value the
// one listed last. Its path exactly as stored. Nothing for an empty list.
std::optional<std::string> choose_eager_load_path(const shared_contracts::WorkspaceState& workspace);

// Opens `path` through the manager's switch and logs the outcome; never throws.
void eager_load_task(const state_management::GlobalAppStateHandle& state, const std::string& path);

// The eager load started at start-up: the path it opens (if any) and its thread.
struct EagerLoad {
    std::optional<std::string> path;
    std::jthread thread;
    // Waits for the load to end (at exit, before the sessions are shut down).
    void wait() {
        if (thread.joinable()) thread.join();
    }
};

// Reads workspace.json again, picks the eager-load path and starts `eager_load_task` on a thread
// of its own. Logs "No recent repositories found - skipping eager load" or
// "Starting eager load of repository: {}".
EagerLoad start_eager_load(const state_management::GlobalAppStateHandle& state);

// The first snapshot for the page: Ready (the active repository's cached view and its processor
// state), Unavailable (the active repository cannot be read), OpenFailed (the eager load failed:
// the page shows the hub and the failure), InitialOpening (the eager-load path, separators
// normalised) while the load is still running, or None. Settings' accounts and the repository entries in every case.
shared_contracts::UnifiedStatePayload build_initial_state_payload(const std::optional<std::string>& eager_load_path,
                                                                  const state_management::GlobalAppState& state);

// "window.__INITIAL_STATE_PAYLOAD__ = <compact JSON>;"
std::string initial_state_script(const shared_contracts::UnifiedStatePayload& payload);

// Builds the payload and its script and logs the injection line; empty text (logged as an
// error) if the payload cannot be serialised, so the page then waits for the first broadcast.
std::string initial_state_script_for(const std::optional<std::string>& eager_load_path,
                                     const state_management::GlobalAppState& state);

}  // namespace app::shell
