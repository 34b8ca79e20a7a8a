#pragma once
// GlobalAppState: the one process-wide state the commands receive: the repository-independent
// services and the repository manager. Built once at start-up and never replaced.
#include <memory>

#include "app/state_management/app_services.hpp"
#include "app/state_management/repository_manager.hpp"
#include "app/state_management/state_broadcaster.hpp"

namespace app::state_management {

struct GlobalAppState {
    AppServicesHandle services;
    RepositoryManagerHandle repository_manager;
};

using GlobalAppStateHandle = std::shared_ptr<GlobalAppState>;

// The manager over `services` (its known list from workspace.json) and the record joining both.
GlobalAppStateHandle make_global_app_state(AppServicesHandle services);

// What the state broadcaster reads: the settings file, the manager's entries and its active
// repository.
std::shared_ptr<BroadcastSource> make_broadcast_source(GlobalAppStateHandle state);

}  // namespace app::state_management
