#pragma once
// The page's start-up and layout commands: `frontend_ready` (starts the one state broadcaster;
// a repeated call, after a reload of the page, sends the whole state again), the workspace
// layout and the settings (load and save), and the external terminal.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/host/command_dispatcher.hpp"
#include "app/host/host_window.hpp"
#include "app/state_management/global_state.hpp"
#include "app/state_management/state_broadcaster.hpp"

namespace app::commands {

inline constexpr const char* kUiLogTarget = "git_stravel::commands_ui";

// Holds the state broadcaster's thread from the page's first `frontend_ready` until the exit.
class BroadcasterSlot {
public:
    ~BroadcasterSlot() { stop(); }
    // Starts the broadcaster unless one runs; false when one was already started.
    bool start(state_management::StateBroadcaster broadcaster);
    // Stops the broadcaster and waits for its thread (at exit, after the sessions are down).
    void stop();

private:
    std::mutex mutex_;
    std::optional<std::jthread> thread_;
};

// The events of the state broadcaster, handed to the window.
state_management::EventSink window_event_sink(std::shared_ptr<host::HostWindow> window);

// `frontend_ready`: the first call takes the parked state receiver and starts the broadcaster
// with `sink`; every later call asks for the whole state (settings, repository list, view) again.
void frontend_ready(state_management::GlobalAppStateHandle state, BroadcasterSlot& slot,
                    const state_management::EventSink& sink);

// The outcome of a queued save of a state file: nothing, or the save's error text.
using SaveAnswer = std::function<void(const std::expected<void, std::string>&)>;

// Writes the page's panel sizes; the repository list stays the manager's own, so a page that
// read the list before a repository was added never drops it. Queued with the file's other
// edits; `answer` gets the outcome.
void save_workspace_layout(const state_management::GlobalAppState& state, const shared_contracts::WorkspaceState& sent,
                           SaveAnswer answer);

// Writes the page's settings keeping the stored signed-in accounts (only the sign-in commands
// change them), queued with the file's other edits; `answer` gets the outcome.
void save_page_settings(const state_management::GlobalAppState& state, shared_contracts::SettingsState sent,
                        SaveAnswer answer);

// Installs frontend_ready, load_/save_workspace_state, load_/save_settings and
// open_external_terminal.
void install_ui_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state,
                         std::shared_ptr<BroadcasterSlot> slot, state_management::EventSink sink);

}  // namespace app::commands
