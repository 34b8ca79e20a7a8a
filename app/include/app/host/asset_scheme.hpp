#pragma once
// The `asset` URI scheme: local avatar images for the page, "asset://localhost/<encoded path>".
// Serves only regular PNG files whose real path lies inside the avatars folder and that have no
// other name (a hard link made elsewhere could otherwise expose any file of the same owner).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/scheme_response.hpp"

namespace app::host {

// Percent-decoding of a URL path; nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// `host` is the request's host (only "localhost" is served, others get 404); `encoded_path` the
// request path as it stands in the URL: "/" + the encoded file path.
SchemeResponse handle_asset_request(std::string_view method, std::string_view host, std::string_view encoded_path,
                                    const std::filesystem::path& avatars_folder);

}  // namespace app::host
