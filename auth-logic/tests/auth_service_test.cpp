// The device-flow sign-in against a stand-in OAuth/REST service on 127.0.0.1, with a virtual
// clock: every wait between polls is recorded and passes at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "auth_logic/account_credentials.hpp"
#include "auth_logic/auth_service.hpp"
#include "auth_logic/credential_store.hpp"
#include "shared_contracts/logging.hpp"
#include "test_support/fake_http_server.hpp"
#include "test_support/log_capture.hpp"

using namespace auth_logic;
using test_support::CannedResponse;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMarkerToken = "gho_MARKER_TOKEN_5521";
constexpr std::string_view kDeviceCode = "DEVICE-CODE-SECRET-77";

std::string device_json(std::string_view extra = R"("interval": 5)", std::string_view expires = "900") {
    std::string out = R"({"device_code": ")" + std::string(kDeviceCode) +
                      R"(", "user_code": "ABCD-1234", "verification_uri": "https://github.com/login/device", "expires_in": )" +
                      std::string(expires);
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}";
}
const std::string kPending = R"({"error": "authorization_pending", "error_description": "wait"})";
std::string token_json() { return R"({"access_token": ")" + std::string(kMarkerToken) + R"(", "token_type": "bearer"})"; }
const std::string kUserOcto = R"({"login": "octo-cat", "id": 1})";

struct Flow {
    test_support::FakeHttpServer server;
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    GithubServiceOverride service{{"github.com", server.origin(), server.origin(), "users.noreply.github.com",
                                   "Iv1.testclientid0001"}};
    test_support::ScopedLogCapture logs{{&shared_contracts::target_logger(kAuthServiceLogTarget)}};
    VirtualFlowTimer timer;
    CurlHttpClient client;
    std::stop_source cancel;
    std::vector<DeviceAuthDetails> notified;
    std::function<void()> on_notify;

    Flow() { set_credential_store(store); }
    ~Flow() { set_credential_store(nullptr); }

    std::expected<shared_contracts::AuthenticatedAccount, AuthError> run() {
        return run_github_device_flow(
            client,
            [this](const DeviceAuthDetails& d) {
                notified.push_back(d);
                if (on_notify) on_notify();
            },
            cancel.get_token(), DeviceFlowEnvironment{nullptr, &timer});
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    std::optional<std::string> stored() { return store->load("github.com:octo-cat").value(); }
};

std::string outcome(const std::expected<shared_contracts::AuthenticatedAccount, AuthError>& r) {
    return r ? "ok " + r->host + " " + r->username : r.error().display();
}

}  // namespace

// The whole exchange: exact requests, one notification, the token in the store, and neither
// the token nor the device code in any log line.
TEST(DeviceFlow, SignsInWithExactRequestsAndStoresTheToken) {
    Flow flow;
    flow.server.push(CannedResponse::json(device_json()));
    flow.server.push(CannedResponse::json(kPending));
    flow.server.push(CannedResponse::json(token_json()));
    flow.server.push(CannedResponse::json(kUserOcto));
    auto result = flow.run();
    ASSERT_EQ(outcome(result), "ok github.com octo-cat");
    ASSERT_EQ(flow.notified.size(), 1u);
    EXPECT_EQ(flow.notified[0], (DeviceAuthDetails{"ABCD-1234", "https://github.com/login/device", 900}));
    EXPECT_EQ(flow.stored(), std::string(kMarkerToken));
    EXPECT_EQ(flow.timer.waits(), (std::vector<std::int64_t>{5, 5}));

    const auto requests = flow.server.requests();
    ASSERT_EQ(flow.paths(), (std::vector<std::string>{"POST /login/device/code", "POST /login/oauth/access_token",
                                                      "POST /login/oauth/access_token", "GET /user"}));
    EXPECT_EQ(requests[0].body, "scope=repo+user%3Aemail&client_id=Iv1.testclientid0001");
    EXPECT_EQ(requests[1].body, "client_id=Iv1.testclientid0001&device_code=" + std::string(kDeviceCode) +
                                    "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    EXPECT_EQ(requests[2].body, requests[1].body);
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(requests[i].header("Accept"), "application/json");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(requests[i].header("User-Agent"), std::nullopt) << "OAuth calls send no User-Agent";
        EXPECT_EQ(requests[i].header("Authorization"), std::nullopt);
    }
    EXPECT_EQ(requests[3].header("Authorization"), "Bearer " + std::string(kMarkerToken));
    EXPECT_EQ(requests[3].header("User-Agent"), "Tandrel-App/1.0");
    EXPECT_EQ(requests[3].header("Accept"), "*/*");

    EXPECT_EQ(flow.logs.count("warning Starting polling with interval: 5s"), 1u);
    EXPECT_EQ(flow.logs.count("debug Authorization still pending, continuing to poll..."), 1u);
    EXPECT_EQ(flow.logs.count("warning Authorization successful, token received"), 1u);
    for (const auto& line : flow.logs.lines()) {
        EXPECT_EQ(line.find(kMarkerToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kDeviceCode), std::string::npos) << line;
    }
}

// Intervals: the server's first value (5 when missing or null), slow_down with a value replaces
// it, without a usable value doubles it, pending keeps it; 0 is raised to 1 s.
TEST(DeviceFlow, PollingIntervals) {
    struct Case {
        std::string interval_field;
        std::vector<std::string> answers;  // before the token
        std::vector<std::int64_t> waits;
    } cases[] = {
        {"", {kPending}, {5, 5}},
        {R"("interval": null)", {}, {5}},
        {R"("interval": 0)", {kPending, kPending}, {1, 1, 1}},
        {R"("interval": 5)", {R"({"error": "slow_down", "interval": 10})"}, {5, 10}},
        {R"("interval": 5)",
         {R"({"error": "slow_down"})", R"({"error": "slow_down", "interval": 2.5})",
          R"({"error": "slow_down", "interval": "x"})"},
         {5, 10, 20, 40}},
        {R"("interval": 5)", {R"({"error": "slow_down", "interval": 0})", kPending}, {5, 1, 1}},
        {R"("interval": 5)", {R"({"error": "slow_down", "interval": -3})"}, {5, 10}},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.server.push(CannedResponse::json(device_json(c.interval_field)));
        for (const auto& a : c.answers) flow.server.push(CannedResponse::json(a));
        flow.server.push(CannedResponse::json(token_json()));
        flow.server.push(CannedResponse::json(kUserOcto));
        EXPECT_EQ(outcome(flow.run()), "ok github.com octo-cat") << c.interval_field;
        EXPECT_EQ(flow.timer.waits(), c.waits) << c.interval_field;
    }
}

// How each token answer ends the sign-in; nothing is stored on any of them.
TEST(DeviceFlow, TokenAnswersThatEndTheSignIn) {
    struct Case {
        CannedResponse answer;
        std::string expected;
        std::string log_line;
    } cases[] = {
        {CannedResponse::json(R"({"error": "access_denied"})"), "Authentication expired or was denied",
         "warning User denied authorization"},
        {CannedResponse::json(R"({"error": "expired_token"})"), "Authentication expired or was denied",
         "warning Device code expired"},
        {CannedResponse::json(R"({"error": 5, "error_description": "odd"})"), "GitHub API error: unknown: odd",
         "error Unexpected GitHub error: unknown - odd"},
        {CannedResponse::json(R"({"error": "weird_code"})"), "GitHub API error: weird_code: ",
         "error Unexpected GitHub error: weird_code - "},
        {CannedResponse::json("[]"), "GitHub API error: Unexpected response format from GitHub",
         "error Unexpected response format from GitHub OAuth endpoint"},
        {CannedResponse::json(R"({"token_type": "bearer"})"), "GitHub API error: Unexpected response format from GitHub",
         "error Unexpected response format from GitHub OAuth endpoint"},
        {CannedResponse::json(R"({"access_token": 42})"), "GitHub API error: Invalid access token format",
         "error Access token was not a string (type validation failed)"},
        {CannedResponse::json(R"({"error": "bad"})", 401), "GitHub API error: Token request failed: 401 Unauthorized",
         "error HTTP error during token polling: 401 Unauthorized"},
        {CannedResponse::json("", 599), "GitHub API error: Token request failed: 599 <unknown status code>",
         "error HTTP error during token polling: 599 <unknown status code>"},
        {CannedResponse::json("not json"), "", ""},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.server.push(CannedResponse::json(device_json()));
        flow.server.push(c.answer);
        const auto result = flow.run();
        ASSERT_FALSE(result) << c.answer.body;
        if (c.expected.empty()) {
            EXPECT_EQ(result.error().kind(), AuthError::Kind::Json);
        } else {
            EXPECT_EQ(result.error().display(), c.expected) << c.answer.body;
            EXPECT_EQ(flow.logs.count(c.log_line), 1u) << c.log_line;
        }
        EXPECT_EQ(flow.server.requests().size(), 2u) << "no further cycle after " << c.answer.body;
        EXPECT_EQ(flow.stored(), std::nullopt);
    }
}

// The user lookup: its failures, and a login unfit for the credential store stores nothing.
TEST(DeviceFlow, UserLookupFailures) {
    struct Case {
        CannedResponse user;
        AuthError::Kind kind;
        std::string display;
    } cases[] = {
        {CannedResponse::json("{}", 500), AuthError::Kind::GitHubApi,
         "GitHub API error: Failed to fetch user info: 500 Internal Server Error"},
        {CannedResponse::json(R"({"id": 1})"), AuthError::Kind::GitHubApi, "GitHub API error: No username found in response"},
        {CannedResponse::json(R"({"login": 7})"), AuthError::Kind::GitHubApi, "GitHub API error: No username found in response"},
        {CannedResponse::json(R"({"login": "-bad"})"), AuthError::Kind::InvalidState, "Invalid authentication state"},
        {CannedResponse::json(R"({"login": "a:b"})"), AuthError::Kind::InvalidState, "Invalid authentication state"},
        {CannedResponse::json("<html>"), AuthError::Kind::Http, ""},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.server.push(CannedResponse::json(device_json()));
        flow.server.push(CannedResponse::json(token_json()));
        flow.server.push(c.user);
        const auto result = flow.run();
        ASSERT_FALSE(result) << c.user.body;
        EXPECT_EQ(result.error().kind(), c.kind) << c.user.body;
        if (!c.display.empty()) {
            EXPECT_EQ(result.error().display(), c.display);
        }
        EXPECT_EQ(flow.store->load("github.com:-bad").value(), std::nullopt);
        EXPECT_EQ(flow.stored(), std::nullopt);
    }
}

// Device authorization answers that are refused: never a notification, OAuth2DeviceAuth.
TEST(DeviceFlow, DeviceAuthorizationFailures) {
    auto with_type = [](std::string body, std::string type) {
        CannedResponse r = CannedResponse::json(std::move(body));
        r.content_type = std::move(type);
        return r;
    };
    struct Case {
        CannedResponse answer;
        std::string detail;
    } cases[] = {
        {CannedResponse::json(R"({"error": "invalid_client", "error_description": "no such app"})", 400),
         "Server returned error response: invalid_client: no such app"},
        {CannedResponse::json("", 404), "Server returned unexpected status 404 Not Found"},
        {with_type(device_json(), "text/html"), "Unexpected response Content-Type: text/html"},
        {CannedResponse::json(""), "Server returned empty response body"},
        {CannedResponse::json(R"({"user_code": "A", "verification_uri": "https://x/", "expires_in": 5})"),
         "Failed to parse server response: missing field `device_code`"},
        {CannedResponse::json(device_json(R"("interval": -1)")), "Failed to parse server response: invalid field `interval`"},
        {CannedResponse::json(device_json(R"("interval": 1.5)")), "Failed to parse server response: invalid field `interval`"},
        {CannedResponse::json(R"({"device_code": "d", "user_code": "A", "verification_uri": "http://evil.example/", "expires_in": 5})"),
         "Failed to parse server response: `verification_uri` is not an https URL"},
        {CannedResponse::json(R"J({"device_code": "d", "user_code": "A", "verification_uri": "javascript:alert(1)", "expires_in": 5})J"),
         "Failed to parse server response: `verification_uri` is not an https URL"},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.server.push(c.answer);
        const auto result = flow.run();
        ASSERT_FALSE(result) << c.answer.body;
        EXPECT_EQ(result.error().kind(), AuthError::Kind::OAuth2DeviceAuth);
        EXPECT_EQ(result.error().detail(), c.detail);
        EXPECT_TRUE(flow.notified.empty());
        EXPECT_EQ(flow.logs.count("error Device authorization request failed: OAuth2DeviceAuth("), 1u);
        EXPECT_EQ(flow.server.requests().size(), 1u);
    }
}

TEST(DeviceFlow, VerificationUrlKeyAndLongLifetimes) {
    Flow flow;
    flow.server.push(CannedResponse::json(
        R"({"device_code": "d", "user_code": "U-1", "verification_url": "https://github.com/login/device", "expires_in": 4294967301})"));
    flow.server.push(CannedResponse::json(token_json()));
    flow.server.push(CannedResponse::json(kUserOcto));
    ASSERT_EQ(outcome(flow.run()), "ok github.com octo-cat");
    ASSERT_EQ(flow.notified.size(), 1u);
    EXPECT_EQ(flow.notified[0].expires_in, 5u);  // the low 32 bits
    EXPECT_EQ(flow.notified[0].verification_uri, "https://github.com/login/device");
}

// The deadline is checked before each wait: a request after it has passed still goes out, and
// the sign-in ends at the next check.
TEST(DeviceFlow, ExpiresAtTheLocalDeadline) {
    Flow flow;
    flow.server.push(CannedResponse::json(device_json(R"("interval": 5)", "12")));
    for (int i = 0; i < 3; ++i) flow.server.push(CannedResponse::json(kPending));
    EXPECT_EQ(outcome(flow.run()), "Authentication expired or was denied");
    EXPECT_EQ(flow.timer.waits(), (std::vector<std::int64_t>{5, 5, 5}));
    EXPECT_EQ(flow.server.requests().size(), 4u);
    EXPECT_EQ(flow.logs.count("error Device authorization expired"), 1u);
}

TEST(DeviceFlow, CancelBeforeTheFirstWait) {
    Flow flow;
    flow.server.push(CannedResponse::json(device_json()));
    flow.on_notify = [&] { flow.cancel.request_stop(); };
    EXPECT_EQ(outcome(flow.run()), "Authentication expired or was denied");
    EXPECT_EQ(flow.notified.size(), 1u);
    EXPECT_TRUE(flow.timer.waits().empty());
    EXPECT_EQ(flow.server.requests().size(), 1u);
    EXPECT_EQ(flow.logs.count("warning GitHub authentication cancelled by user"), 1u);
}

// A token request the server never answers is ended by the cancel itself.
TEST(DeviceFlow, CancelReachesAHangingRequest) {
    Flow flow;
    flow.server.push(CannedResponse::json(device_json()));
    flow.server.push(CannedResponse::hanging());
    std::jthread canceller([&] {
        if (flow.server.wait_for_requests(2)) flow.cancel.request_stop();
    });
    EXPECT_EQ(outcome(flow.run()), "Authentication expired or was denied");
    EXPECT_EQ(flow.logs.count("warning GitHub authentication cancelled by user"), 1u);
    flow.server.release_hanging();
}

// A cancel that comes while the token request runs stops the sign-in before anything is stored.
TEST(DeviceFlow, CancelledFlowStoresNothingEvenWithAToken) {
    Flow flow;
    flow.server.push(CannedResponse::json(device_json()));
    flow.server.push(CannedResponse::json(token_json()));
    flow.server.push(CannedResponse::json(kUserOcto));
    flow.timer.on_wait = [&](std::size_t) { flow.cancel.request_stop(); };
    // The wait itself reports the cancel.
    EXPECT_EQ(outcome(flow.run()), "Authentication expired or was denied");
    EXPECT_EQ(flow.stored(), std::nullopt);
}

TEST(DeviceFlow, SecondSignInOverwritesTheToken) {
    Flow flow;
    ASSERT_TRUE(flow.store->store("github.com:octo-cat", "old-token"));
    flow.server.push(CannedResponse::json(device_json()));
    flow.server.push(CannedResponse::json(token_json()));
    flow.server.push(CannedResponse::json(kUserOcto));
    ASSERT_TRUE(flow.run());
    EXPECT_EQ(flow.stored(), std::string(kMarkerToken));
}

TEST(DeviceFlow, KeyringFailureAndBadEndpoints) {
    {
        // No keyring to keep the token in: said before a device code is asked for.
        Flow flow;
        flow.store->fail_with("keyring is locked");
        flow.server.push(CannedResponse::json(device_json()));
        flow.server.push(CannedResponse::json(token_json()));
        flow.server.push(CannedResponse::json(kUserOcto));
        EXPECT_EQ(outcome(flow.run()), "The desktop keyring is unavailable: keyring is locked");
        EXPECT_TRUE(flow.server.requests().empty());
        EXPECT_TRUE(flow.notified.empty());
    }
    {
        // A keyring that locks while the user confirms: the store fails at the end.
        Flow flow;
        flow.on_notify = [&] { flow.store->fail_with("keyring is locked"); };
        flow.server.push(CannedResponse::json(device_json()));
        flow.server.push(CannedResponse::json(token_json()));
        flow.server.push(CannedResponse::json(kUserOcto));
        EXPECT_EQ(outcome(flow.run()), "Keyring/credential storage error: keyring is locked");
    }
    {
        Flow flow;
        GithubServiceOverride broken{{"github.com", "not a url", flow.server.origin(), "x", "id"}};
        const auto result = flow.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AuthError::Kind::UrlParse);
        EXPECT_TRUE(flow.server.requests().empty());
    }
}

TEST(HttpHelpers, FormEncodingStatusTextAndCredentialScope) {
    const std::array<std::pair<std::string_view, std::string_view>, 3> fields{
        {{"a b", "x:y/z"}, {"t", "A-Z_a.z*~"}, {"e", "\xc3\xa9&="}}};
    EXPECT_EQ(form_urlencode(fields), "a+b=x%3Ay%2Fz&t=A-Z_a.z*%7E&e=%C3%A9%26%3D");
    EXPECT_EQ(percent_encode_segment("o w/n?#%"), "o%20w%2Fn%3F%23%25");
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
    EXPECT_TRUE(credential_allowed_for_url("https://api.github.com/user"));
    EXPECT_TRUE(credential_allowed_for_url("http://127.0.0.1:8080/user"));
    EXPECT_FALSE(credential_allowed_for_url("http://api.github.com/user"));
    EXPECT_FALSE(credential_allowed_for_url("ftp://api.github.com/user"));
}

// A bearer token is refused for plain http to another host before any connection is made.
TEST(HttpHelpers, SensitiveHeaderNeedsHttps) {
    CurlHttpClient client;
    HttpRequest request{"GET", "http://api.example.invalid/user", {{"Authorization", "Bearer x", true}}, std::nullopt};
    const auto sent = client.send(request, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, HttpError::Kind::Refused);
}

// The device code and the token go only to https, or to plain http on loopback where the
// service allows it (tests and automation); a refused origin never sees a request.
TEST(DeviceFlow, CredentialsGoOnlyToHttpsOrAllowedLoopback) {
    struct Case {
        const char* name;
        bool oauth_on_server;  // the OAuth origin is the loopback server (else a plain http host)
        bool api_on_server;
        bool loopback_allowed;
    } cases[] = {
        {"loopback http, not allowed", true, true, false},
        {"plain http host, even where loopback is allowed", false, true, true},
        {"API on a plain http host", true, false, true},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.server.push(CannedResponse::json(device_json()));
        flow.server.push(CannedResponse::json(token_json()));
        flow.server.push(CannedResponse::json(kUserOcto));
        auto service = std::make_shared<GithubService>(GithubService{
            "github.com", c.oauth_on_server ? flow.server.origin() : "http://git.example.invalid",
            c.api_on_server ? flow.server.origin() : "http://api.example.invalid", "x", "id", c.loopback_allowed});
        const auto result = run_github_device_flow(flow.client, [](const DeviceAuthDetails&) {}, flow.cancel.get_token(),
                                                   DeviceFlowEnvironment{service, &flow.timer});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), AuthError::Kind::UrlParse) << c.name;
        EXPECT_THAT(result.error().detail(), testing::HasSubstr("only https is allowed")) << c.name;
        EXPECT_TRUE(flow.server.requests().empty()) << c.name;
        EXPECT_FALSE(flow.stored()) << c.name;
    }
    // The same loopback server, allowed: the flow completes (the https rule is what refused).
    Flow flow;
    flow.server.push(CannedResponse::json(device_json()));
    flow.server.push(CannedResponse::json(token_json()));
    flow.server.push(CannedResponse::json(kUserOcto));
    ASSERT_TRUE(flow.run());
}
