#pragma once
// `get_avatar_data`: the path of the cached 64 x 64 picture of a commit author's profile,
// downloaded and stored on the first request, or null whenever no picture can be had.
// Log target git_stravel::commands_repo_read, prefix "[Avatar System] ".
#include <memory>

#include "app/commands/commands_repo_read.hpp"
#include "auth_logic/http_client.hpp"

namespace app::commands {

// A download of an avatar: http or https only, no redirects, bounded in time and size.
auth_logic::HttpLimits avatar_download_limits();

void install_avatar_command(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state,
                            std::shared_ptr<ReadJobPool> pool);

}  // namespace app::commands
