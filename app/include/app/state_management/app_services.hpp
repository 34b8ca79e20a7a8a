#pragma once
// AppServices: the process-wide services that do not depend on a repository: persistence, the
// author cache, the blob store and both ends of the state-signal channel. Built once at
// start-up; the receiver stays parked here until the page reports that it is ready.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/persistence/persistence_service.hpp"
#include "app/state_management/author_cache.hpp"
#include "app/state_management/blob_store.hpp"
#include "app/state_management/state_signal.hpp"

namespace app::state_management {

inline constexpr const char* kGlobalStateLogTarget = "git_stravel::state_management::global_state";

class AppServices {
public:
    // Loads authors.json into the author cache (logging "Initialized AuthorCache with {} profiles")
    // and creates the blob store of 15 payloads.
    AppServices(std::shared_ptr<persistence::PersistenceService> persistence, StateSender sender,
                StateReceiver receiver);

    const std::shared_ptr<persistence::PersistenceService> persistence;
    const std::shared_ptr<AuthorCache> author_cache;
    const std::shared_ptr<BlobStore> blob_store;
    const StateSender state_sender;

    // The parked receiver the first time; nothing afterwards.
    std::optional<StateReceiver> take_state_receiver();
    // Whether the receiver is still parked (no broadcaster runs yet).
    bool state_receiver_pending() const;
    // At exit: a receiver that was never taken is dropped, so that every sender waiting for room
    // in a full channel fails at once instead of holding the exit up. Returns whether it was there.
    bool drop_parked_state_receiver();

    // Rebuilds the author cache from authors.json; logs "Reloaded AuthorCache with {} profiles".
    void reload_author_cache();

private:
    mutable std::mutex receiver_mutex_;
    std::optional<StateReceiver> state_receiver_;
};

using AppServicesHandle = std::shared_ptr<AppServices>;

// Start-up: the persistence service on the application folder, then the services. A failure is
// fatal for the caller: "Failed to initialize PersistenceService: <error>".
std::expected<AppServicesHandle, std::string> create_app_services(StateSender sender, StateReceiver receiver);

}  // namespace app::state_management
