/*
 * Sends HTTP requests with libcurl and builds the encoded text that goes into them.
 * CurlHttpClient::send creates fresh handles for each request and drives them through the multi
 * interface, because that lets a stop request interrupt a transfer that is waiting. Failures to
 * get an answer come back as HttpError, while an answer with any status, 404 or 500 included, is a
 * success the caller has to judge.
 */
#include "auth_logic/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "auth_logic/account_credentials.hpp"

namespace auth_logic {
namespace {

// Several threads may send their first request at the same moment, and call_once makes the others
// wait until the global setup is finished.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared between send and write_body: curl passes its address back with each piece of the body.
struct BodySink {
    std::string body;
    std::size_t cap = 0;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // A body of exactly cap bytes is still accepted. With a cap of 10 and 8 bytes held, a piece of
    // 2 fits and a piece of 3 ends the transfer. The flag lets send tell this from other write
    // errors.
    if (sink->body.size() + bytes > sink->cap) {
        sink->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, bytes);
    return bytes;
}

HttpError transport(std::string message) { return {HttpError::Kind::Transport, std::move(message)}; }

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The high four bits give the first digit and the low four the second, so ':' (0x3A) becomes
// "%3A".
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

}  // namespace

std::expected<HttpResponse, HttpError> CurlHttpClient::send(const HttpRequest& request, std::stop_token cancel) {
    init_curl_once();
    // Checked before any handle exists, so a refused credential never reaches the network.
    const bool carries_credential =
        std::ranges::any_of(request.headers, [](const HttpHeader& h) { return h.sensitive; });
    if (carries_credential && !credential_allowed_for_url(request.url))
        return std::unexpected(HttpError{HttpError::Kind::Refused, "a credential is only sent over HTTPS"});
    if (cancel.stop_requested()) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "request cancelled"});

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(transport("the HTTP client could not be created"));
    CURL* e = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& h : request.headers) {
        // In curl's header syntax "Name;" sends a header with an empty value, while "Name:" with
        // nothing behind it would remove the header.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return std::unexpected(transport("out of memory for the request headers"));
        // The append returns the head of the same list, so the old pointer is released, not freed,
        // before the new one takes over. On failure the old list still belongs to the unique_ptr.
        headers.release();
        headers.reset(grown);
    }

    BodySink sink;
    sink.cap = limits_.max_body_bytes;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a plain 3xx answer, so headers and body go to the requested URL and
    // nowhere else.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
    // Together with the next option this ends a transfer that stays below 1 byte per second for
    // stall_timeout seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall_timeout.count()));
    // Zero means no limit on the whole request; the connect and stall limits still apply.
    if (limits_.total_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        const std::string& body = request.body ? *request.body : std::string();
        // The size must be set before COPYPOSTFIELDS, which uses it to know how much to copy. Curl
        // then holds its own copy, so the local body may go away.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        return std::unexpected(transport("the request could not be started"));
    bool cancelled = false;
    {
        // A stop request wakes the wait below at once.
        std::stop_callback wake(cancel, [m = multi.get()] { curl_multi_wakeup(m); });
        // Starts at 1 so that the loop is entered; curl_multi_perform then sets the real count.
        int running = 1;
        while (running > 0) {
            if (cancel.stop_requested()) {
                cancelled = true;
                break;
            }
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            // A finished transfer leaves before the stop token is tested again, so a late stop can
            // still yield a response. Callers that care must test the token themselves.
            if (running == 0) break;
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
        }
    }
    CURLcode result = CURLE_OK;
    bool finished = false;
    int left = 0;
    // The multi interface reports the outcome of a transfer only through these messages. Without
    // one for this handle, finished stays false and the request counts as incomplete.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            finished = true;
        }
    }
    curl_multi_remove_handle(multi.get(), e);
    if (cancelled) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "request cancelled"});
    if (!finished) return std::unexpected(transport("the request did not complete"));
    // Tested before the curl result, which would describe the same event as a mere write error.
    if (sink.too_large)
        return std::unexpected(transport(fmt::format("the answer is larger than {} bytes", limits_.max_body_bytes)));
    if (result != CURLE_OK) return std::unexpected(transport(curl_easy_strerror(result)));

    HttpResponse response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        response.content_type = content_type;
    response.body = std::move(sink.body);
    return response;
}

// Follows the form rules, which differ from percent_encode_segment: a space becomes '+', '*' stays
// and '~' is escaped. So the pair ("a b", "x&y") gives "a+b=x%26y", and the separators cannot come
// from the data.
std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    const auto encode = [&out](std::string_view text) {
        for (unsigned char c : text) {
            if (c == ' ') {
                out += '+';
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                       c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else {
                append_escaped(out, c);
            }
        }
    };
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// Meant for one path segment at a time: "a/b c" becomes "a%2Fb%20c", so a slash in the text cannot
// start another segment. Bytes of UTF-8 characters are escaped one by one.
std::string percent_encode_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string http_status_text(long status) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr std::array kPhrases = std::to_array<Phrase>({
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    });
    // 404 gives "404 Not Found"; a code without an entry, such as 299, gives "299 <unknown status
    // code>".
    for (const auto& p : kPhrases) {
        if (p.code == status) return fmt::format("{} {}", status, p.text);
    }
    return fmt::format("{} <unknown status code>", status);
}

// Judges the URL alone, without the service's loopback flag that check_secure_endpoint consults. A
// URL that cannot be parsed is refused.
bool credential_allowed_for_url(std::string_view url) {
    const auto parsed = parse_remote_url(url);
    if (!parsed || parsed->short_ssh_form) return false;
    return parsed->scheme == "https" || (parsed->scheme == "http" && parsed->is_loopback());
}

}  // namespace auth_logic
