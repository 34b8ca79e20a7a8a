#pragma once
// Installs every repository command handler (writes, control, reads) on the dispatcher.
#include <memory>

#include "app/commands/avatar_command.hpp"
#include "app/commands/commands_repo_control.hpp"
#include "app/commands/commands_repo_read.hpp"
#include "app/commands/commands_repo_write.hpp"

namespace app::commands {

// The read pool lives as long as the installed handlers.
inline void install_repository_commands(host::CommandDispatcher& dispatcher,
                                        state_management::GlobalAppStateHandle state) {
    install_control_commands(dispatcher, state);
    install_lifecycle_commands(dispatcher, state);
    install_open_and_list_commands(dispatcher, state);
    install_write_commands(dispatcher, state);
    auto pool = std::make_shared<ReadJobPool>();
    install_read_commands(dispatcher, state, pool);
    install_avatar_command(dispatcher, state, pool);
}

}  // namespace app::commands
