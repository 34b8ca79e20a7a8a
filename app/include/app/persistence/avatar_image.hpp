#pragma once
// The cached 64 x 64 avatar pictures: a downloaded picture (PNG, JPEG or GIF, recognised by its
// leading bytes) decoded, resized with the Lanczos3 filter to exactly 64 x 64 (each axis on
// its own, so the aspect ratio is not kept), encoded as PNG in the picture's own pixel format
// and stored under the name PersistenceService::avatar_cache_path gives the URL.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/persistence/persistence_service.hpp"

namespace app::persistence {

inline constexpr int kAvatarSide = 64;
// Pictures wider or taller than this are refused before their pixels are decoded.
inline constexpr int kMaxAvatarSourceSide = 4096;

// The written file's path as text, or the failure: "Failed to decode image: {}", "Failed to
// encode resized image as PNG: {}", "Failed to write avatar to cache {}: {}". The file is
// written under a temporary name and renamed into place, so a reader never sees half a file.
std::expected<std::string, std::string> process_avatar_image(std::string_view avatar_url,
                                                             std::string_view image_data,
                                                             const PersistenceService& persistence);

}  // namespace app::persistence
