#pragma once
// HTTP for the sign-in and the author discovery, over libcurl: http and https only, no
// redirects followed, a connect time-out, a stall time-out and a cap on the body, and a
// cancellation that ends a request at once, also one waiting on a silent server.
//
// Headers marked sensitive (the Authorization of a token) are sent only over https, or plain
// http to a loopback host, and never appear in any output: curl's verbose mode is never on.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth_logic {

struct HttpHeader {
    std::string name;
    std::string value;
    bool sensitive = false;
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<HttpHeader> headers;  // in the order sent
    std::optional<std::string> body;  // a POST's body
};

struct HttpResponse {
    long status = 0;
    std::string content_type;  // "" when the answer has none
    std::string body;
};

struct HttpError {
    enum class Kind { Transport, Cancelled, Refused };
    Kind kind = Kind::Transport;
    std::string message;
};

struct HttpLimits {
    std::chrono::milliseconds connect_timeout{30000};
    // A transfer that moves less than one byte per second for this long is given up.
    std::chrono::seconds stall_timeout{60};
    std::size_t max_body_bytes = 16u << 20;
    // The whole request, connection included; zero for no limit.
    std::chrono::milliseconds total_timeout{0};
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends the request and reads the whole answer; a stop request ends it with Cancelled.
    virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token cancel) = 0;
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpLimits limits = {}) : limits_(limits) {}
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token cancel) override;

private:
    HttpLimits limits_;
};

// application/x-www-form-urlencoded: a space as "+", every byte but ALPHA / DIGIT / "*-._"
// percent-encoded.
std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> fields);
// One path segment with every byte but the unreserved ones percent-encoded ("a/b" -> "a%2Fb").
std::string percent_encode_segment(std::string_view text);
// "404 Not Found"; "<code> <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long status);
// Whether a credential may travel to this URL: https, or plain http to a loopback host.
bool credential_allowed_for_url(std::string_view url);

}  // namespace auth_logic
