/*
 * Joins the services and the repository manager in one shared state, and adapts that state to the
 * interface broadcasts read from.
 */
#include "app/state_management/global_state.hpp"

namespace app::state_management {
namespace sc = shared_contracts;

GlobalAppStateHandle make_global_app_state(AppServicesHandle services) {
    // The handle is copied here and moved only afterwards, so the manager and the state both hold
    // the services.
    auto manager = std::make_shared<RepositoryManager>(services);
    return std::make_shared<GlobalAppState>(GlobalAppState{std::move(services), std::move(manager)});
}

namespace {

// Stores no results: each call asks the live state. Its handle keeps that state alive as long as
// the source exists.
class ManagerSource : public BroadcastSource {
public:
    explicit ManagerSource(GlobalAppStateHandle state) : state_(std::move(state)) {}
    sc::SettingsState load_settings() override { return state_->services->persistence->load_settings(); }
    std::vector<sc::RepositoryEntry> repository_entries() override {
        return state_->repository_manager->repository_entries();
    }
    std::shared_ptr<RepositoryView> active_repository() override { return state_->repository_manager->active_context(); }

private:
    GlobalAppStateHandle state_;
};

}  // namespace

std::shared_ptr<BroadcastSource> make_broadcast_source(GlobalAppStateHandle state) {
    return std::make_shared<ManagerSource>(std::move(state));
}

}  // namespace app::state_management
