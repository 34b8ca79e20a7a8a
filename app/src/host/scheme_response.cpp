/*
 * Holds what the scheme handlers share: header lookup, plain-text replies, and reading and
 * comparing URI hosts, all without regard to ASCII case.
 */
#include "app/host/scheme_response.hpp"

#include <algorithm>
#include <cctype>

#include <glib.h>

namespace app::host {

// The first matching header wins. A missing header and an empty one look alike, and the view is
// valid only while the headers stay unchanged.
std::string_view SchemeResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::ranges::equal(key, name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

SchemeResponse text_response(int status, std::string body) {
    return SchemeResponse{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

std::optional<std::string> uri_host(std::string_view uri) {
    const std::string text(uri);
    char* host = nullptr;
    if (!g_uri_split(text.c_str(), G_URI_FLAGS_NONE, nullptr, nullptr, &host, nullptr, nullptr, nullptr, nullptr,
                     nullptr)) {
        return std::nullopt;
    }
    // A URI that parses but has no host gives an empty string; nullopt is kept for text that does
    // not parse.
    std::string out = host != nullptr ? host : "";
    g_free(host);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_own_scheme_host(std::string_view host) {
    return std::ranges::equal(host, kOwnSchemeHost, [](char a, char b) {
        // Only the incoming side is folded, so kOwnSchemeHost must be lower case.
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace app::host
