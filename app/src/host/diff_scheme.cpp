/*
 * Answers requests for diff blobs: the host is checked, the path is cut down to an id, and the
 * caller's lookup supplies the bytes. Each refusal returns early with its own plain-text status,
 * so the success response at the end can count on a payload.
 */
#include "app/host/diff_scheme.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace app::host {

SchemeResponse handle_diff_request(std::string_view host, std::string_view path, const DiffBlobLookup& lookup) {
    if (!is_own_scheme_host(host)) {
        spdlog::warn("diff:// protocol refused host '{}'", host);
        return text_response(404, "Not found");
    }
    // "/abc" and "//abc" both give the id "abc"; a path of slashes alone ends up empty and gets
    // the 400 below.
    std::string_view id = path;
    while (id.starts_with('/')) id.remove_prefix(1);
    if (id.empty()) {
        spdlog::warn("diff:// protocol received empty UUID");
        return text_response(400, "Missing blob UUID");
    }
    if (!lookup) {
        spdlog::error("diff:// protocol could not access GlobalAppState");
        return text_response(500, "Internal server error");
    }
    auto payload = lookup(id);
    if (!payload) {
        spdlog::warn("diff:// protocol blob not found: '{}'", id);
        return text_response(404, fmt::format("Blob '{}' not found or evicted", id));
    }
    spdlog::debug("diff:// protocol serving blob '{}' ({} bytes)", id, payload->size());
    SchemeResponse response;
    response.status = 200;
    response.headers = {{"Access-Control-Allow-Origin", "*"},
                        {"Content-Type", "application/octet-stream"},
                        {"Cache-Control", "no-cache"}};
    // This move empties the payload, so the log line that reads its size has to stay above it.
    response.body = std::move(*payload);
    return response;
}

}  // namespace app::host
