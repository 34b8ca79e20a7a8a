/*
 * Signs a user in to GitHub with the OAuth device flow and stores the resulting token.
 * run_github_device_flow first checks the endpoints and the keyring, then requests a device code,
 * hands the user code to the caller, polls for the token, asks the API whose token it is, and
 * stores it under host and login. The steps share one stop token and one HttpClient, and a failed
 * step ends the flow with an AuthError. Time comes from a FlowTimer, so the polling can run
 * against the real clock or a virtual one.
 */
#include "auth_logic/auth_service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "auth_logic/account_credentials.hpp"
#include "auth_logic/credential_store.hpp"
#include "shared_contracts/logging.hpp"

namespace auth_logic {
namespace json = boost::json;
using shared_contracts::AuthenticatedAccount;

namespace {

spdlog::logger& log() { return shared_contracts::target_logger(kAuthServiceLogTarget); }

constexpr std::string_view kScopes = "repo user:email";
constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Applies when the server gives no interval or a null one; a given interval goes through
// bounded_interval instead.
constexpr std::chrono::seconds kDefaultInterval{5};
// Longest device-code lifetime honoured (keeps the deadline arithmetic far from overflow).
constexpr std::uint64_t kMaxLifetimeSeconds = 10ull * 365 * 24 * 3600;

// Keeps no state of its own, so the single instance behind steady_flow_timer() can serve several
// sign-ins at once.
class SteadyFlowTimer final : public FlowTimer {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    // Returns true when the full interval has passed and false when a stop request cut it short.
    // The mutex and the condition variable are local because no other thread notifies them; the
    // stop token alone can end the sleep early.
    bool wait(std::chrono::seconds interval, std::stop_token cancel) override {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate is constantly false, so spurious wakeups go back to sleep. wait_for then
        // returns false both on timeout and on a stop, and the second test tells the two apart.
        return !woken.wait_for(lock, cancel, interval, [] { return false; }) && !cancel.stop_requested();
    }
};

std::string interval_text(std::chrono::seconds interval) { return fmt::format("{}s", interval.count()); }

// Clamps in unsigned arithmetic before the cast to a signed count, so a huge server value cannot
// turn negative. An interval of 0 becomes kMinPollInterval, and one above the upper limit becomes
// kMaxPollInterval.
std::chrono::seconds bounded_interval(std::uint64_t seconds) {
    const auto clamped = std::clamp<std::uint64_t>(seconds, kMinPollInterval.count(), kMaxPollInterval.count());
    return std::chrono::seconds(static_cast<std::int64_t>(clamped));
}

// A non-negative JSON integer.
std::optional<std::uint64_t> as_unsigned(const json::value& v) {
    // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
    // both kinds must be tested. For example 5 arrives as int64 and is accepted, while -1, 5.0 and
    // "5" give nullopt.
    if (v.is_uint64()) return v.as_uint64();
    if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
    return std::nullopt;
}

// Gives null both for a missing key and for a value of another type. The pointer refers into the
// object, so it must not outlive the parsed document.
const json::string* string_field(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// Stricter than check_secure_endpoint: plain http is refused here even for a loopback host.
bool is_https_url(std::string_view text) {
    const auto url = parse_remote_url(text);
    return url && !url->short_ssh_form && url->scheme == "https" && !url->host.empty();
}

std::string endpoint(const GithubService& service, std::string_view path) { return service.oauth_origin + std::string(path); }

// The user code and the address are shown to the user through the notify callback; the device code
// stays inside the flow and goes back to the server with every poll.
struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;
    std::chrono::seconds interval = kDefaultInterval;
};

// The failure of the device authorization request, as its text (never the body: it may hold
// the device code).
std::expected<DeviceAuthorization, std::string> read_device_authorization(const HttpResponse& response) {
    // Anything but 200 is a failure, other 2xx codes included. A JSON body with a string "error"
    // gives the message, extended by the description when there is one; otherwise the status line
    // has to do.
    if (response.status != 200) {
        if (!response.body.empty()) {
            boost::system::error_code ec;
            auto parsed = json::parse(response.body, ec);
            if (!ec && parsed.is_object()) {
                const auto& o = parsed.as_object();
                if (const auto* error = string_field(o, "error")) {
                    std::string text = fmt::format("Server returned error response: {}", std::string_view(*error));
                    if (const auto* d = string_field(o, "error_description"))
                        text += fmt::format(": {}", std::string_view(*d));
                    return std::unexpected(text);
                }
            }
        }
        return std::unexpected(fmt::format("Server returned unexpected status {}", http_status_text(response.status)));
    }
    // A missing Content-Type is let through and left to the parser. The comparison ignores case
    // and looks at the start only, so "Application/JSON; charset=utf-8" passes and "text/html"
    // fails with its original spelling in the message.
    if (!response.content_type.empty()) {
        std::string lowered = response.content_type;
        std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!lowered.starts_with("application/json"))
            return std::unexpected(fmt::format("Unexpected response Content-Type: {}", response.content_type));
    }
    if (response.body.empty()) return std::unexpected(std::string("Server returned empty response body"));
    boost::system::error_code ec;
    auto parsed = json::parse(response.body, ec);
    if (ec) return std::unexpected(fmt::format("Failed to parse server response: {}", ec.message()));
    if (!parsed.is_object()) return std::unexpected(std::string("Failed to parse server response: not a JSON object"));
    const auto& o = parsed.as_object();
    DeviceAuthorization out;
    const auto* device_code = string_field(o, "device_code");
    const auto* user_code = string_field(o, "user_code");
    const auto* uri = string_field(o, "verification_uri");
    // The other spelling counts only when "verification_uri" is absent. If that key is present
    // with a wrong type, the answer is rejected below and the alternative is not tried.
    if (!uri && !o.contains("verification_uri")) uri = string_field(o, "verification_url");
    if (!device_code) return std::unexpected(std::string("Failed to parse server response: missing field `device_code`"));
    if (!user_code) return std::unexpected(std::string("Failed to parse server response: missing field `user_code`"));
    if (!uri) return std::unexpected(std::string("Failed to parse server response: missing field `verification_uri`"));
    // The page opens this address in the browser: only ever an https page.
    if (!is_https_url(*uri))
        return std::unexpected(std::string("Failed to parse server response: `verification_uri` is not an https URL"));
    // Required, unlike the interval: without a lifetime poll_for_token would have no deadline.
    const auto* expires = o.if_contains("expires_in");
    if (!expires || !as_unsigned(*expires))
        return std::unexpected(std::string("Failed to parse server response: invalid field `expires_in`"));
    out.expires_in = *as_unsigned(*expires);
    // A missing or null interval leaves the default of 5 seconds in place, whereas a negative
    // number, a fraction or a string rejects the whole answer.
    if (const auto* interval = o.if_contains("interval"); interval && !interval->is_null()) {
        const auto n = as_unsigned(*interval);
        if (!n) return std::unexpected(std::string("Failed to parse server response: invalid field `interval`"));
        out.interval = bounded_interval(*n);
    }
    // Copied out here because the pointers above refer into the parsed document, which ends with
    // this function.
    out.device_code = std::string(*device_code);
    out.user_code = std::string(*user_code);
    out.verification_uri = std::string(*uri);
    return out;
}

AuthError http_error(const HttpError& e) { return {AuthError::Kind::Http, e.message}; }

// Logs and builds the error in one place for all cancel paths. The kind is the same as for a
// denied or expired sign-in, so a caller that must tell them apart has to look at its own stop
// token.
AuthError cancelled() {
    log().warn("GitHub authentication cancelled by user");
    return AuthError(AuthError::Kind::AuthenticationDenied);
}

}  // namespace

// The static is created on first use and lives until the process ends, so the reference may be
// kept.
FlowTimer& steady_flow_timer() {
    static SteadyFlowTimer timer;
    return timer;
}

// The virtual clock stands still between waits: it is the start time plus the sum of the intervals
// waited so far.
std::chrono::steady_clock::time_point VirtualFlowTimer::now() {
    std::scoped_lock lock(mutex_);
    return start_ + elapsed_;
}

// Advances the clock at once instead of sleeping. A stop that is already requested records nothing
// and leaves the clock alone; one made during on_wait keeps the recorded wait but still returns
// false.
bool VirtualFlowTimer::wait(std::chrono::seconds interval, std::stop_token cancel) {
    if (cancel.stop_requested()) return false;
    std::size_t count = 0;
    {
        std::scoped_lock lock(mutex_);
        waits_.push_back(interval.count());
        elapsed_ += interval;
        count = waits_.size();
    }
    // Called after the lock is released, so the callback may use now() or waits() without
    // deadlocking. It receives the number of waits so far, starting at 1, which lets it act at a
    // chosen poll.
    if (on_wait) on_wait(count);
    return !cancel.stop_requested();
}

std::vector<std::int64_t> VirtualFlowTimer::waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
}

namespace {

using Failure = std::unexpected<AuthError>;

// Both OAuth endpoints and the API must be https URLs before anything is sent (the device code
// and the token travel to them), and the token can only be kept in the desktop keyring: both are
// found out now, not after the user has confirmed the sign-in in the browser.
std::expected<void, AuthError> check_before_sending(const GithubService& service,
                                                    std::initializer_list<std::string> urls) {
    // The first URL that fails decides the error, and the keyring is not touched in that case.
    for (const auto& url : urls) {
        if (auto secure = check_secure_endpoint(service, url); !secure) {
            log().error("Refusing to sign in: {}", secure.error());
            return Failure(AuthError(AuthError::Kind::UrlParse, secure.error()));
        }
    }
    if (auto available = credential_store()->check_available(); !available) {
        log().error("The desktop keyring is unavailable: {}", available.error().message);
        return Failure(AuthError(AuthError::Kind::KeyringUnavailable, available.error().message));
    }
    return {};
}

HttpRequest form_post(const std::string& url, std::string body) {
    return HttpRequest{"POST",
                       url,
                       {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                       std::move(body)};
}

// Every failure here apart from a cancel becomes OAuth2DeviceAuth, transport errors included.
// Later requests report a transport error as Http.
std::expected<DeviceAuthorization, AuthError> request_device_authorization(HttpClient& client,
                                                                         const GithubService& service,
                                                                         const std::string& device_url,
                                                                         std::stop_token cancel) {
    // form_urlencode turns this into "scope=repo+user%3Aemail&client_id=..." in this order.
    const std::array<std::pair<std::string_view, std::string_view>, 2> device_form{{
        {"scope", kScopes},
        {"client_id", service.client_id},
    }};
    auto device_response = client.send(form_post(device_url, form_urlencode(device_form)), cancel);
    // Tested before the general failure handling below, which would otherwise report a cancel as a
    // failed device authorization.
    if (!device_response && device_response.error().kind == HttpError::Kind::Cancelled) return Failure(cancelled());
    std::expected<DeviceAuthorization, std::string> authorization =
        device_response ? read_device_authorization(*device_response)
                        : std::unexpected(fmt::format("Request failed: {}", device_response.error().message));
    if (!authorization) {
        const AuthError failure(AuthError::Kind::OAuth2DeviceAuth, authorization.error());
        log().error("Device authorization request failed: {}", failure.debug());
        return Failure(failure);
    }
    return std::move(*authorization);
}

// What one answer of the token endpoint says: the token, nothing yet (poll again, at the
// interval it may have changed), or the end of the sign-in.
std::expected<std::optional<std::string>, AuthError> read_token_reply(const HttpResponse& response,
                                                                      std::chrono::seconds& interval) {
    // The status is judged before the body is read, so a pending or slow_down answer keeps the
    // polling alive only when it comes with a 2xx status.
    if (response.status < 200 || response.status > 299) {
        log().error("HTTP error during token polling: {}", http_status_text(response.status));
        return Failure(AuthError(AuthError::Kind::GitHubApi, "Token request failed: " + http_status_text(response.status)));
    }
    boost::system::error_code ec;
    auto parsed = json::parse(response.body, ec);
    if (ec) return Failure(AuthError(AuthError::Kind::Json, ec.message()));
    const json::object* object = parsed.if_object();
    // Looked for before "error", so a reply holding both counts as a success. A token of the wrong
    // type ends the sign-in and is not polled for again.
    if (object && object->contains("access_token")) {
        const auto& value = object->at("access_token");
        if (!value.is_string()) {
            log().error("Access token was not a string (type validation failed)");
            return Failure(AuthError(AuthError::Kind::GitHubApi, "Invalid access token format"));
        }
        log().warn("Authorization successful, token received");
        return std::string(value.as_string());
    }
    if (!object || !object->contains("error")) {
        log().error("Unexpected response format from GitHub OAuth endpoint");
        return Failure(AuthError(AuthError::Kind::GitHubApi, "Unexpected response format from GitHub"));
    }
    const auto* code_field = string_field(*object, "error");
    // An "error" that is not a string becomes "unknown" and matches none of the known codes below,
    // so the sign-in ends with the message "unknown: " plus any description.
    const std::string code = code_field ? std::string(*code_field) : "unknown";
    const auto* description_field = string_field(*object, "error_description");
    const std::string description = description_field ? std::string(*description_field) : "";
    log().debug("GitHub returned error: {} - {}", code, description);
    if (code == "authorization_pending") {
        log().debug("Authorization still pending, continuing to poll...");
        // An empty optional is a success without a token; poll_for_token takes it as the order to
        // go round again.
        return std::nullopt;
    }
    if (code == "slow_down") {
        // The new interval is written through the reference and so lasts for all later polls, not
        // just the next one.
        const auto* given = object->if_contains("interval");
        if (const auto n = given ? as_unsigned(*given) : std::nullopt) {
            interval = bounded_interval(*n);
            log().warn("GitHub requested slow_down, new interval: {}", interval_text(interval));
        } else {
            // Without a usable interval the current one is doubled, within the same bounds: 5 s
            // becomes 10 s, then 20 s, until kMaxPollInterval holds it.
            interval = bounded_interval(static_cast<std::uint64_t>(interval.count()) * 2);
            log().warn("GitHub requested slow_down, doubled interval to: {}", interval_text(interval));
        }
        return std::nullopt;
    }
    if (code == "access_denied") {
        log().warn("User denied authorization");
        return Failure(AuthError(AuthError::Kind::AuthenticationDenied));
    }
    if (code == "expired_token") {
        log().warn("Device code expired");
        return Failure(AuthError(AuthError::Kind::AuthenticationDenied));
    }
    log().error("Unexpected GitHub error: {} - {}", code, description);
    return Failure(AuthError(AuthError::Kind::GitHubApi, code + ": " + description));
}

// Polls the token endpoint until the user has confirmed, the device code expires or the
// sign-in is cancelled: the deadline at the top of every cycle, then one interval.
std::expected<std::string, AuthError> poll_for_token(HttpClient& client, const GithubService& service,
                                                     const std::string& token_url,
                                                     const DeviceAuthorization& authorization, FlowTimer& timer,
                                                     std::stop_token cancel) {
    // The lifetime counts from here, after the notify callback has returned, and is capped before
    // the cast so that adding it to the clock cannot overflow.
    const auto deadline =
        timer.now() + std::chrono::seconds(static_cast<std::int64_t>(std::min(authorization.expires_in, kMaxLifetimeSeconds)));
    auto interval = authorization.interval;
    log().warn("Starting polling with interval: {}", interval_text(interval));

    const std::array<std::pair<std::string_view, std::string_view>, 3> token_form{{
        {"client_id", service.client_id},
        {"device_code", authorization.device_code},
        {"grant_type", kDeviceGrantType},
    }};
    // Built once, since client id, device code and grant type stay the same for all polls; only
    // the interval changes between them.
    const HttpRequest token_request = form_post(token_url, form_urlencode(token_form));
    for (;;) {
        // The test is strict and comes before the wait, so one poll can still go out after the
        // deadline. With a lifetime of 900 s, an interval of 5 s and instant answers, the check at
        // 900 passes, a last poll goes out at 905 and the next check ends the loop.
        if (timer.now() > deadline) {
            log().error("Device authorization expired");
            return Failure(AuthError(AuthError::Kind::AuthenticationDenied));
        }
        // The wait comes before the first request too, so the server is not asked before one
        // interval has passed. Testing the stop token first avoids starting a wait that is already
        // pointless.
        if (cancel.stop_requested() || !timer.wait(interval, cancel)) return Failure(cancelled());
        log().debug("Polling GitHub token endpoint...");
        auto response = client.send(token_request, cancel);
        // A transport failure ends the sign-in at once; the loop goes round again only for pending
        // and slow_down.
        if (!response) {
            if (response.error().kind == HttpError::Kind::Cancelled) return Failure(cancelled());
            return Failure(http_error(response.error()));
        }
        auto reply = read_token_reply(*response, interval);
        if (!reply) return Failure(std::move(reply.error()));
        // The outer value says the reply was understood, the inner one whether it brought the
        // token.
        if (*reply) return std::move(**reply);
    }
}

// The login of the account the token belongs to.
std::expected<std::string, AuthError> fetch_login(HttpClient& client, const std::string& user_url,
                                                  const std::string& token, std::stop_token cancel) {
    // The third value marks the header as sensitive, which makes CurlHttpClient refuse to send it
    // to a URL that credential_allowed_for_url rejects. GitHub's API also demands a User-Agent.
    const HttpRequest user_request{"GET",
                                   user_url,
                                   {{"Authorization", "Bearer " + token, true}, {"User-Agent", kGithubUserAgent}},
                                   std::nullopt};
    auto user = client.send(user_request, cancel);
    if (!user) {
        if (user.error().kind == HttpError::Kind::Cancelled) return Failure(cancelled());
        return Failure(http_error(user.error()));
    }
    if (user->status < 200 || user->status > 299)
        return Failure(AuthError(AuthError::Kind::GitHubApi, "Failed to fetch user info: " + http_status_text(user->status)));
    boost::system::error_code ec;
    auto user_json = json::parse(user->body, ec);
    // An undecodable body counts as an Http failure here, while read_token_reply reports the same
    // problem as Json.
    if (ec) return Failure(AuthError(AuthError::Kind::Http, "error decoding response body: " + ec.message()));
    const auto* login_field = user_json.is_object() ? string_field(user_json.as_object(), "login") : nullptr;
    if (!login_field) return Failure(AuthError(AuthError::Kind::GitHubApi, "No username found in response"));
    return std::string(*login_field);
}

}  // namespace

// Blocks until the sign-in has succeeded, failed or been cancelled. The callback runs on the
// calling thread between the first request and the polling, so a slow one delays the first poll.
std::expected<AuthenticatedAccount, AuthError> run_github_device_flow(HttpClient& client,
                                                                       const NotifyDeviceDetails& notify_device_details,
                                                                       std::stop_token cancel,
                                                                       const DeviceFlowEnvironment& environment) {
    // The shared pointer keeps this service alive for the whole flow, even if an override replaces
    // the current one meanwhile, so all steps use the same host and origins.
    const auto service = environment.service ? environment.service : github_service();
    FlowTimer& timer = environment.timer ? *environment.timer : steady_flow_timer();
    const std::string device_url = endpoint(*service, "/login/device/code");
    const std::string token_url = endpoint(*service, "/login/oauth/access_token");
    const std::string user_url = service->api_origin + "/user";
    // All three URLs are checked up front, although the last one is needed only once a token
    // exists.
    if (auto ready = check_before_sending(*service, {device_url, token_url, user_url}); !ready)
        return Failure(std::move(ready.error()));

    auto authorization = request_device_authorization(client, *service, device_url, cancel);
    if (!authorization) return Failure(std::move(authorization.error()));
    notify_device_details(DeviceAuthDetails{authorization->user_code, authorization->verification_uri,
                                            static_cast<std::uint32_t>(authorization->expires_in & 0xffffffffu)});

    auto token = poll_for_token(client, *service, token_url, *authorization, timer, cancel);
    if (!token) return Failure(std::move(token.error()));
    // A cancel that arrived meanwhile still stops the sign-in: nothing is stored.
    if (cancel.stop_requested()) return Failure(cancelled());

    auto login = fetch_login(client, user_url, *token, cancel);
    if (!login) return Failure(std::move(login.error()));
    // The login comes from the server and becomes part of the key the token is stored under, so
    // both parts are validated before they are joined.
    if (!validate_credential_component(service->host) || !validate_credential_component(*login))
        return Failure(AuthError::invalid_state());
    // The last point at which a cancel has an effect: the store call below takes no stop token,
    // and a stop during it does not undo a stored token.
    if (cancel.stop_requested()) return Failure(cancelled());
    if (auto stored = store_credential(service->host, *login, *token); !stored) return Failure(stored.error());
    return AuthenticatedAccount{service->host, *login};
}

}  // namespace auth_logic
