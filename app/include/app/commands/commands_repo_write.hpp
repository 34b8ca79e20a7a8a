#pragma once
// The eighteen commands that change a repository. Each reads its one argument, wraps it as a
// RepositoryCommand and queues it on the active repository's command processor; the reply (null)
// means only that the command was queued. Outcomes reach the page as state events.
#include <span>
#include <string_view>

#include "app/host/command_dispatcher.hpp"
#include "app/state_management/global_state.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/operation_records.hpp"

namespace app::commands {

// Queues `command` on the active repository's command channel, waiting while it is full.
shared_contracts::Result<void> send_command_to_processor(const state_management::GlobalAppState& state,
                                                         shared_contracts::RepositoryCommand command);

// The names install_write_commands answers: each is queued and ends with a completion report.
std::span<const std::string_view> write_command_names();

void install_write_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state);

}  // namespace app::commands
