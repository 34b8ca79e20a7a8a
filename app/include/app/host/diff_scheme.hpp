#pragma once
// The `diff` URI scheme: full text-diff payloads fetched by the page, "diff://localhost/<blob id>".
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/scheme_response.hpp"

namespace app::host {

// Looks a blob id up; nothing when the id is unknown or was evicted.
using DiffBlobLookup = std::function<std::optional<std::string>(std::string_view blob_id)>;

// `host` is the request's host (only "localhost" is served, others get 404) and `path` the
// request path (no query). An empty lookup stands for missing application state.
SchemeResponse handle_diff_request(std::string_view host, std::string_view path, const DiffBlobLookup& lookup);

}  // namespace app::host
