#pragma once
// The full payloads of large text diffs, kept between the diff command that computed one and the
// page's fetch of it on the `diff` scheme. An LRU map of at most 15 entries (any size each),
// never written to disk; insert moves the bytes in and get hands out another reference, so a
// payload evicted while it is being sent stays valid for that response.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/history/lru_map.hpp"

namespace app::state_management {

inline constexpr const char* kBlobStoreLogTarget = "git_stravel::state_management::blob_store";

using BlobPayload = std::shared_ptr<const std::string>;

class BlobStore {
public:
    static constexpr std::size_t kCapacity = 15;

    explicit BlobStore(std::size_t capacity = kCapacity) : map_(capacity) {}

    // Takes the bytes over and returns the new blob id (21 URL-safe characters).
    std::string insert(std::string payload);
    // The payload, made the most recently used; nothing for an unknown or evicted id.
    BlobPayload get(std::string_view blob_id);

private:
    std::mutex mutex_;
    git_logic::history::LruMap<std::string, BlobPayload> map_;
};

}  // namespace app::state_management
