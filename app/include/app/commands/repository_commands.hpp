#pragma once
// Installs every repository command handler (writes, control, reads) on the dispatcher.
#include <memory>

#include "app/commands/avatar_command.hpp"
#include "app/commands/commands_repo_control.hpp"
#include "app/commands/commands_repo_read.hpp"
#include "app/commands/commands_repo_write.hpp"

namespace app::commands {

// The read pools live as long as the installed handlers: four threads for the cheap reads (history
// pages, commits, file lists, the avatar cache), two for diffs, which may take long.
inline void install_repository_commands(host::CommandDispatcher& dispatcher,
                                        state_management::GlobalAppStateHandle state) {
    install_control_commands(dispatcher, state);
    install_lifecycle_commands(dispatcher, state);
    install_open_and_list_commands(dispatcher, state);
    install_write_commands(dispatcher, state);
    auto reads = std::make_shared<ReadJobPool>(4);
    auto diffs = std::make_shared<ReadJobPool>(2);
    install_read_commands(dispatcher, state, reads, diffs);
    install_avatar_command(dispatcher, state, reads);
}

}  // namespace app::commands
