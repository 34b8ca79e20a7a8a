#pragma once
// Handing values over to the active repository's command processor, under one failure guard,
// and the two control commands of a paused or running operation (continue, cancel).
#include <functional>
#include <string>
#include <string_view>

#include "app/host/command_dispatcher.hpp"
#include "app/processor/processor_context.hpp"
#include "app/state_management/global_state.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/operation_records.hpp"

namespace app::commands {

inline constexpr const char* kRepoControlLogTarget = "git_stravel::commands_repo_control";
inline constexpr std::string_view kNoRepositoryOpen = "No repository is currently open";

// Receives the control sender the guard looked up.
using Delivery = std::function<shared_contracts::Result<void>(const processor::ControlSender&)>;

// Looks the active repository's control sender up (none: Generic "No repository is currently
// open"), then runs `delivery`. An exception escaping the delivery is logged as a captured panic,
// EnterPanicState is offered to that processor without waiting, and the call fails with Panic.
shared_contracts::Result<void> run_with_panic_capture(const state_management::GlobalAppState& state,
                                                      const Delivery& delivery);

// Queues one control signal on the active repository's control channel, waiting for room.
shared_contracts::Result<void> send_signal_to_processor(const state_management::GlobalAppState& state,
                                                        shared_contracts::ProcessorControlSignal signal);

// Installs `continue_operation` and `cancel_operation`.
void install_control_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state);

// ---- clone, create, cancel a clone ----
// Installs `clone_repository`, `create_repository` and `cancel_lifecycle_operation`.
void install_lifecycle_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state);

// ---- opening a repository and the known-repository list ---------------------------------

// `open_repository` {path}: switches to the repository, then starts an author-discovery run
// (also when the repository was already active); nothing waits for that run.
shared_contracts::Result<void> open_repository(const state_management::GlobalAppStateHandle& state,
                                               const std::string& path);

// `add_repository_to_list` / `remove_repository_from_list` {path}: edit the known list, write
// workspace.json and tell the page. A path to add must be a repository: "Failed to add
// repository: {} does not exist" / "... {} is not a Git repository ({})"; it is listed under its
// canonical key (the sessions' key). `answer` gets the outcome once the edit has landed (on the
// thread of the file's queue of edits); the page is told while the (shared) manager lives.
// `close_repository`: closes the active repository.
using ListAnswer = std::function<void(const shared_contracts::Result<void>&)>;
void add_repository_to_list(state_management::RepositoryManager& manager, std::string_view path, ListAnswer answer);
void remove_repository_from_list(state_management::RepositoryManager& manager, std::string_view path, ListAnswer answer);

// Installs open_repository, close_repository, add_repository_to_list and
// remove_repository_from_list.
void install_open_and_list_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state);

}  // namespace app::commands
