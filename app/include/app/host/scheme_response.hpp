#pragma once
// What a URI-scheme handler answers: plain data, so the handlers test without a window.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::host {

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
    std::string body;                                           // raw bytes

    // The value of the first header with this name (case-insensitive), or empty.
    std::string_view header(std::string_view name) const;
    std::string_view content_type() const { return header("Content-Type"); }
};

SchemeResponse text_response(int status, std::string body);

// The host of a request address ("diff://localhost/x" -> "localhost"), lower-cased; nothing
// when the address does not parse.
std::optional<std::string> uri_host(std::string_view uri);

// The one host the application's own schemes answer; requests for any other get 404.
inline constexpr std::string_view kOwnSchemeHost = "localhost";
bool is_own_scheme_host(std::string_view host);

}  // namespace app::host
