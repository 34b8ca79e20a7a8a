/*
 * Keeps payloads in memory under random ids, handing out shared read-only pointers to them, or
 * null for an unknown id.
 */
#include "app/state_management/blob_store.hpp"

#include "app/logging.hpp"
#include "shared_contracts/random_id.hpp"

namespace app::state_management {

std::string BlobStore::insert(std::string payload) {
    std::string id = shared_contracts::random_id();
    auto shared = std::make_shared<const std::string>(std::move(payload));
    std::lock_guard lock(mutex_);
    map_.put(id, std::move(shared));
    target_logger(kBlobStoreLogTarget).debug("BlobStore: inserted blob with id '{}', cache size: {}", id, map_.size());
    return id;
}

BlobPayload BlobStore::get(std::string_view blob_id) {
    std::lock_guard lock(mutex_);
    // The pointer refers into the map, so the payload's shared pointer is copied while the lock is
    // still held.
    if (BlobPayload* found = map_.get(std::string(blob_id))) return *found;
    return nullptr;
}

}  // namespace app::state_management
