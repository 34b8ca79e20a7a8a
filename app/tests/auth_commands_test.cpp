// The sign-in commands through the dispatcher, on a real application state over a temporary
// application folder, against a stand-in OAuth/REST service on 127.0.0.1 and a virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "app/commands/commands_auth.hpp"
#include "app/commands/repository_commands.hpp"
#include "app/host/page_log_sink.hpp"
#include "app/state_management/global_state.hpp"
#include "auth_logic/account_credentials.hpp"
#include "auth_logic/credential_store.hpp"
#include "shared_contracts/logging.hpp"
#include "test_support/fake_http_server.hpp"
#include "test_support/git_http_server.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace cmd = app::commands;
using test_support::CannedResponse;
using namespace std::chrono_literals;

namespace {

// A text that occurs nowhere else in the test data, so finding it in a log, a page record or the
// settings can only mean that the token leaked there.
constexpr std::string_view kMarkerToken = "gho_MARKER_TOKEN_9043";

// The device_code and the interval are for the client alone. The message on the page's channel is
// later expected to hold just the other three members.
std::string device_json() {
    return R"({"device_code": "dc-1", "user_code": "WXYZ-0001", "verification_uri": "https://github.com/login/device", "expires_in": 900, "interval": 5})";
}
std::string token_json() { return R"({"access_token": ")" + std::string(kMarkerToken) + R"("})"; }
// The answer to a token request made before the user has confirmed; the client has to ask again.
const std::string kPending = R"({"error": "authorization_pending"})";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps each message as the text it had when sent. The lock is there because the test reads the
// list while commands may still send from another thread, and messages() returns a copy so that
// nothing is read outside the lock.
class RecordingChannel final : public app::host::PageChannel {
public:
    void send(boost::json::value message) override {
        std::scoped_lock lock(mutex_);
        messages_.push_back(boost::json::serialize(message));
    }
    std::vector<std::string> messages() {
        std::scoped_lock lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A store that runs a hook after each successful store (a cancel arriving at that moment).
class HookedStore final : public auth_logic::CredentialStore {
public:
    auth_logic::InMemoryCredentialStore inner;
    std::function<void()> after_store;
    std::optional<std::string> store_failure;  // only storing fails (a keyring locked meanwhile)
    std::expected<void, auth_logic::StoreError> store(const std::string& user, const std::string& secret) override {
        // Refuses before the inner store is reached, so a failed store leaves no token behind.
        // Loading and removing keep working, unlike with the inner store's fail_with.
        if (store_failure) return std::unexpected(auth_logic::StoreError{*store_failure});
        auto r = inner.store(user, secret);
        // The hook runs before store() returns, so whatever it does happens when the token is kept
        // but the sign-in does not yet know it.
        if (r && after_store) after_store();
        return r;
    }
    std::expected<std::optional<std::string>, auth_logic::StoreError> load(const std::string& user) override {
        return inner.load(user);
    }
    std::expected<bool, auth_logic::StoreError> remove(const std::string& user) override { return inner.remove(user); }
};

// A whole signed-out application for one test. The member order matters: the service override
// takes its addresses from the server declared above it, and the timer and store are declared
// before the dispatcher whose commands use them, so they outlive it.
struct AuthBackend {
    test_support::TempDir dir{"auth-commands"};
    test_support::FakeHttpServer server;
    auth_logic::GithubServiceOverride service{
        {"github.com", server.origin(), server.origin(), "users.noreply.github.com", "Iv1.testclientid0001"}};
    std::shared_ptr<HookedStore> store = std::make_shared<HookedStore>();
    auth_logic::VirtualFlowTimer timer;
    sm::GlobalAppStateHandle state;
    std::optional<sm::StateReceiver> receiver;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::optional<app::host::CommandDispatcher> dispatcher;

    AuthBackend() {
        auth_logic::set_credential_store(store);
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        auto [tx, rx] = sm::make_state_signal_channel();
        auto services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx));
        // Taking the receiver lets the tests count the signals themselves, as no broadcaster is
        // running here.
        receiver = services->take_state_receiver();
        state = sm::make_global_app_state(services);
        dispatcher.emplace();
        // The commands get the virtual timer, so the waits between token requests need no real
        // seconds.
        cmd::install_auth_commands(*dispatcher, state, {nullptr, &timer});
    }
    ~AuthBackend() {
        // The dispatcher goes first, while the state and the timer its commands use still exist.
        // The repositories are shut down next. The credential store is global to the process, so
        // it is reset last and does not carry over to the next test.
        dispatcher.reset();
        state->repository_manager->shutdown_all();
        auth_logic::set_credential_store(nullptr);
    }

    // Dispatches a command and returns at once with a future for its reply, which lets a test
    // cancel or replace a command that is still running.
    std::future<std::string> start(std::string_view name, std::string_view args_json = "{}") {
        // The reply can come after this function has returned, so the callback shares ownership of
        // the promise.
        auto reply = std::make_shared<std::promise<std::string>>();
        app::host::CommandCall call;
        call.name = name;
        call.args = boost::json::parse(args_json).as_object();
        call.respond = [reply](app::host::CommandReply r) {
            // Failures get the prefix "ERR ", so one string comparison checks both the outcome and
            // the value.
            reply->set_value((r.ok ? "" : "ERR ") + boost::json::serialize(r.value));
        };
        // Stands in for the page's channel lookup: an object with the key __CHANNEL__ gives the
        // recording channel, whatever its number. Other values give null, which the command
        // reports as an invalid argument.
        call.channel_for = [this](const boost::json::value& v) -> std::shared_ptr<app::host::PageChannel> {
            if (v.is_object() && v.as_object().contains("__CHANNEL__")) return channel;
            return nullptr;
        };
        auto future = reply->get_future();
        dispatcher->dispatch(std::move(call));
        return future;
    }
    std::string call(std::string_view name, std::string_view args_json = "{}") {
        auto f = start(name, args_json);
        // The wait is bounded, so a command that does not answer makes the comparison fail with
        // "no reply" instead of hanging the test run.
        if (f.wait_for(test_support::kHangGuard) != std::future_status::ready) return "no reply";
        return f.get();
    }
    std::string sign_in() { return call("authenticate_with_github", R"({"onEvent": {"__CHANNEL__": 1}})"); }

    // Empties the channel and counts the AppSettings signals in it. Each call therefore covers the
    // time since the previous one, and signals of other kinds are lost to later reads.
    std::size_t settings_signals() {
        std::size_t n = 0;
        while (auto s = receiver->try_recv()) n += std::holds_alternative<sm::state_signal::AppSettings>(*s);
        return n;
    }
    std::filesystem::path settings_path() const { return state->services->persistence->config_dir() / "settings.json"; }
    // Reads the settings through the persistence each time, so the tests see what was saved and
    // not a copy held by a command.
    std::vector<sc::AuthenticatedAccount> accounts() const {
        return state->services->persistence->load_settings().authenticated_accounts;
    }
    // Looks in the inner store directly, under the key "host:user", past the hook and the store
    // failure. The value() call throws if the inner store has been told to fail, so this is for
    // tests where it works.
    std::optional<std::string> token(std::string_view user = "github.com:octo") { return store->inner.load(std::string(user)).value(); }
    // The answers are served in the order they are queued: the device code, one pending reply, the
    // token, the user's login. The pending reply makes the flow ask for the token twice, so a
    // sign-in uses four requests.
    void queue_sign_in(std::string_view login = "octo") {
        server.push(CannedResponse::json(device_json()));
        server.push(CannedResponse::json(kPending));
        server.push(CannedResponse::json(token_json()));
        server.push(CannedResponse::json(R"({"login": ")" + std::string(login) + R"("})"));
    }
};

spdlog::logger& auth_log() { return shared_contracts::target_logger(cmd::kCommandsAuthLogTarget); }

}  // namespace

// The whole road: the device details on the call's channel, the token in the store, the account
// in settings.json, the AppSettings signal, the account as the reply; and the marker token in
// none of the log file, the page's forwarded log records or settings.json.
TEST(AuthCommands, SignInThroughTheDispatcher) {
    AuthBackend backend;
    const auto log_file = backend.dir.path() / "tandrel.log";
    auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string());
    std::vector<std::string> page_records;
    std::mutex page_mutex;
    // The callback may run on whichever thread logs, so the records are guarded, here and where
    // they are read at the end.
    auto page_sink = std::make_shared<app::host::PageLogSink>([&](std::string event, boost::json::value payload) {
        std::scoped_lock lock(page_mutex);
        page_records.push_back(event + " " + boost::json::serialize(payload));
    });
    // The loggers of the command and of the sign-in service are both watched, since either could
    // write the token.
    std::vector<spdlog::logger*> loggers{&auth_log(), &shared_contracts::target_logger(auth_logic::kAuthServiceLogTarget)};
    test_support::ScopedLogCapture logs(loggers);
    for (auto* l : loggers) {
        l->sinks().push_back(file_sink);
        l->sinks().push_back(page_sink);
    }

    backend.queue_sign_in();
    // The reply names the account alone; the token is not part of it.
    EXPECT_EQ(backend.sign_in(), R"({"host":"github.com","username":"octo"})");
    EXPECT_EQ(backend.channel->messages(),
              (std::vector<std::string>{
                  R"({"user_code":"WXYZ-0001","verification_uri":"https://github.com/login/device","expires_in":900})"}));
    EXPECT_EQ(backend.token(), std::string(kMarkerToken));
    EXPECT_EQ(backend.accounts(), (std::vector<sc::AuthenticatedAccount>{{"github.com", "octo"}}));
    // This also empties the channel, so the count after the second sign-in starts from zero.
    EXPECT_EQ(backend.settings_signals(), 1u);
    EXPECT_EQ(logs.count("info Starting GitHub Device Authorization flow"), 1u);
    EXPECT_EQ(logs.count("info GitHub authentication successful for user: octo"), 1u);
    EXPECT_EQ(logs.count("info Added account octo@github.com to settings"), 1u);

    // The first sign-in wrote the default settings with the one account.
    auto settings = backend.state->services->persistence->load_settings();
    EXPECT_EQ(settings.theme, sc::SettingsState{}.theme);

    // The same account again: settings.json is not rewritten, the signal still goes out.
    const auto written = std::filesystem::last_write_time(backend.settings_path());
    const auto text = read_file(backend.settings_path());
    backend.queue_sign_in();
    EXPECT_EQ(backend.sign_in(), R"({"host":"github.com","username":"octo"})");
    EXPECT_EQ(std::filesystem::last_write_time(backend.settings_path()), written);
    EXPECT_EQ(read_file(backend.settings_path()), text);
    EXPECT_EQ(backend.settings_signals(), 1u);

    // Flushed so that the file holds every record before it is read.
    for (auto* l : loggers) l->flush();
    const auto file_text = read_file(log_file);
    // Shows that the log did reach the file. Without this the search for the token would also pass
    // on an empty file, and the page records are checked for the same reason below.
    EXPECT_THAT(file_text, testing::HasSubstr("Added account octo@github.com to settings"));
    EXPECT_EQ(file_text.find(kMarkerToken), std::string::npos);
    EXPECT_EQ(text.find(kMarkerToken), std::string::npos);
    std::scoped_lock lock(page_mutex);
    EXPECT_FALSE(page_records.empty());
    for (const auto& r : page_records) EXPECT_EQ(r.find(kMarkerToken), std::string::npos) << r;
}

// Failed sign-ins answer by the error's kind and touch neither the settings nor the signals.
TEST(AuthCommands, FailedSignInsWriteNothing) {
    // Unavailable makes the inner store fail as a whole, which can be noticed before the sign-in
    // starts. FailsToStore breaks only the last step, after the service has already given out a
    // token.
    enum class Keyring { Works, Unavailable, FailsToStore };
    // A complete sign-in without the pending reply, so three requests are enough: device code,
    // token, user.
    const auto signed_in = std::vector<CannedResponse>{CannedResponse::json(device_json()), CannedResponse::json(token_json()),
                                                       CannedResponse::json(R"({"login": "octo"})")};
    // requests is how many calls the service must have seen. It shows how far the flow got before
    // failing: 2 when the token is refused, 3 when the user lookup or the storing fails.
    struct Case {
        std::vector<CannedResponse> answers;
        Keyring keyring;
        std::string reply;
        std::size_t requests;
    } cases[] = {
        {{CannedResponse::json(device_json()), CannedResponse::json(R"({"error": "access_denied"})")}, Keyring::Works,
         R"(ERR {"AuthenticationRequired":{"remote_url":"Authentication was denied or expired"}})", 2},
        {{CannedResponse::json(device_json()), CannedResponse::json(token_json()), CannedResponse::json("{}", 500)},
         Keyring::Works,
         R"(ERR {"ExternalServiceError":{"message":"Failed to fetch user info: 500 Internal Server Error","service":"GitHub API"}})",
         3},
        {{CannedResponse::json(R"({"error": "invalid_client"})", 400)}, Keyring::Works,
         R"(ERR {"InternalError":{"message":"Authentication failed due to internal error"}})", 1},
        // No keyring at all: said before a device code is asked for, so the user never confirms
        // a sign-in that cannot be kept.
        {signed_in, Keyring::Unavailable,
         R"(ERR {"ExternalServiceError":{"message":"The desktop keyring (Secret Service) is unavailable, so a sign-in could not be kept: keyring is locked. Start GNOME Keyring or KWallet and sign in again.","service":"Desktop keyring"}})",
         0},
        {signed_in, Keyring::FailsToStore, R"(ERR {"InternalError":{"message":"Failed to store credentials securely"}})", 3},
    };
    for (const auto& c : cases) {
        // A new backend for each case, so queued answers that were not used and recorded requests
        // do not reach the next one.
        AuthBackend backend;
        for (const auto& a : c.answers) backend.server.push(a);
        if (c.keyring == Keyring::Unavailable) backend.store->inner.fail_with("keyring is locked");
        if (c.keyring == Keyring::FailsToStore) backend.store->store_failure = "keyring is locked";
        EXPECT_EQ(backend.sign_in(), c.reply);
        EXPECT_EQ(backend.server.requests().size(), c.requests) << c.reply;
        // The file must not exist at all: even writing the defaults would count as a change made
        // by a failed sign-in.
        EXPECT_FALSE(std::filesystem::exists(backend.settings_path()));
        EXPECT_EQ(backend.settings_signals(), 0u);
    }
    // No service listening: a network error.
    AuthBackend backend;
    std::string closed_origin;
    {
        // The server lives just long enough to give its address. Once it is destroyed nothing
        // listens there, and a connection is refused.
        test_support::FakeHttpServer gone;
        closed_origin = gone.origin();
    }
    // Both addresses are the closed one, so the very first request of the flow fails, and this is
    // answered as an internal error.
    auth_logic::GithubServiceOverride unreachable{{"github.com", closed_origin, closed_origin, "x", "id"}};
    EXPECT_EQ(backend.sign_in(), R"(ERR {"InternalError":{"message":"Authentication failed due to internal error"}})");
    backend.server.push(CannedResponse::json(device_json()));
    // Here only the second address is closed. The flow gets past its first request before the
    // connection fails, and the reply is then a network error. This override is made while the
    // earlier one still exists, and the later one is in force.
    auth_logic::GithubServiceOverride token_unreachable{{"github.com", backend.server.origin(), closed_origin, "x", "id"}};
    backend.server.push(CannedResponse::json(token_json()));
    EXPECT_EQ(backend.sign_in(), R"(ERR {"NetworkError":{"message":"Network request failed during authentication"}})");
}

// An absent channel and a value that is no channel get different messages. Both are refused before
// a request is sent, as the page could not show the user code without the channel.
TEST(AuthCommands, ChannelArgumentIsRequired) {
    AuthBackend backend;
    EXPECT_EQ(backend.call("authenticate_with_github"),
              R"(ERR "invalid args `onEvent` for command `authenticate_with_github`: command authenticate_with_github missing required key onEvent")");
    EXPECT_EQ(backend.call("authenticate_with_github", R"({"onEvent": 5})"),
              R"(ERR "invalid args `onEvent` for command `authenticate_with_github`: invalid type: expected a channel")");
    EXPECT_TRUE(backend.server.requests().empty());
}

// cancel_authentication reaches a sign-in whose token request hangs; with none running it only
// logs.
TEST(AuthCommands, CancelStopsTheRunningSignIn) {
    AuthBackend backend;
    {
        test_support::ScopedLogCapture logs({&auth_log()});
        // With nothing to cancel the command still succeeds and logs both lines, so the page can
        // call it without knowing whether a sign-in is running.
        EXPECT_EQ(backend.call("cancel_authentication"), "null");
        EXPECT_EQ(logs.count("info Cancelling ongoing authentication flow"), 1u);
        EXPECT_EQ(logs.count("info Authentication flow cancelled"), 1u);
    }
    backend.server.push(CannedResponse::json(device_json()));
    // This answer does not complete, which keeps the sign-in inside its token request until it is
    // cancelled.
    backend.server.push(CannedResponse::hanging());
    auto signing_in = backend.start("authenticate_with_github", R"({"onEvent": {"__CHANNEL__": 1}})");
    // The second request is the one for the token. Waiting for it makes sure that the cancel meets
    // a request in progress and not a flow that has yet to start.
    ASSERT_TRUE(backend.server.wait_for_requests(2));
    EXPECT_EQ(backend.call("cancel_authentication"), "null");
    ASSERT_EQ(signing_in.wait_for(test_support::kHangGuard), std::future_status::ready);
    // A cancelled sign-in gives the same reply as one that the user denied.
    EXPECT_EQ(signing_in.get(), R"(ERR {"AuthenticationRequired":{"remote_url":"Authentication was denied or expired"}})");
    EXPECT_TRUE(backend.accounts().empty());
}

// A second sign-in cancels the first; only the second adds its account.
TEST(AuthCommands, NewSignInCancelsTheOneItReplaces) {
    AuthBackend backend;
    backend.server.push(CannedResponse::json(device_json()));
    backend.server.push(CannedResponse::hanging());
    auto first = backend.start("authenticate_with_github", R"({"onEvent": {"__CHANNEL__": 1}})");
    ASSERT_TRUE(backend.server.wait_for_requests(2));
    // Queued only after the first sign-in has used both of its answers, so these four go to the
    // second one.
    backend.queue_sign_in("second");
    const auto second = backend.sign_in();
    // The first must end as well, not just be ignored; its reply is checked after the second has
    // finished.
    ASSERT_EQ(first.wait_for(test_support::kHangGuard), std::future_status::ready);
    EXPECT_EQ(first.get(), R"(ERR {"AuthenticationRequired":{"remote_url":"Authentication was denied or expired"}})");
    EXPECT_EQ(second, R"({"host":"github.com","username":"second"})");
    EXPECT_EQ(backend.accounts(), (std::vector<sc::AuthenticatedAccount>{{"github.com", "second"}}));
}

// A cancel that lands after the token was stored: no account, and the stray token is removed.
TEST(AuthCommands, CancelledSignInNeverAddsAnAccount) {
    AuthBackend backend;
    backend.queue_sign_in();
    // The hook waits for the cancel's reply while store() is still running. The cancel is
    // therefore complete before the sign-in learns that the token was stored, which fixes the
    // order without any sleeping.
    backend.store->after_store = [&] { (void)backend.call("cancel_authentication"); };
    EXPECT_EQ(backend.sign_in(), R"(ERR {"AuthenticationRequired":{"remote_url":"Authentication was denied or expired"}})");
    backend.store->after_store = nullptr;
    EXPECT_TRUE(backend.accounts().empty());
    // The token had been stored before the cancel, so its absence shows that the sign-in removed
    // it again.
    EXPECT_EQ(backend.token(), std::nullopt);
    EXPECT_EQ(backend.settings_signals(), 0u);
}

TEST(AuthCommands, AccountsListAndRemoval) {
    AuthBackend backend;
    EXPECT_EQ(backend.call("get_authenticated_accounts"), "[]");
    sc::SettingsState settings;
    settings.theme = "Light";
    // The account octo is listed twice on purpose, to show that the list is returned as saved and
    // that a removal takes out both entries.
    settings.authenticated_accounts = {{"github.com", "octo"}, {"github.com", "other"}, {"github.com", "octo"}};
    // Saved directly through the persistence, which sends no signal; the single signal counted
    // further down comes from the removal.
    ASSERT_TRUE(backend.state->services->persistence->save_settings(settings));
    // Only octo has a token. The account other is listed without one, which sets up the case of a
    // missing token below.
    ASSERT_TRUE(backend.store->inner.store("github.com:octo", "t1"));
    EXPECT_EQ(backend.call("get_authenticated_accounts"),
              R"([{"host":"github.com","username":"octo"},{"host":"github.com","username":"other"},{"host":"github.com","username":"octo"}])");

    test_support::ScopedLogCapture logs(
        {&auth_log(), &shared_contracts::target_logger(auth_logic::kAuthServiceLogTarget)});
    // Both entries of a listed account go; the other settings stay.
    EXPECT_EQ(backend.call("remove_authentication", R"({"host": "github.com", "username": "octo"})"), "null");
    EXPECT_EQ(backend.token(), std::nullopt);
    EXPECT_EQ(backend.accounts(), (std::vector<sc::AuthenticatedAccount>{{"github.com", "other"}}));
    EXPECT_EQ(backend.state->services->persistence->load_settings().theme, "Light");
    EXPECT_EQ(backend.settings_signals(), 1u);
    EXPECT_EQ(logs.count("info Removed account octo@github.com from settings"), 1u);

    // Token already gone, account listed: success with the store's warning.
    EXPECT_EQ(backend.call("remove_authentication", R"({"host": "github.com", "username": "other"})"), "null");
    EXPECT_EQ(logs.count("warning Token for github.com:other was already missing from keychain"), 1u);
    EXPECT_TRUE(backend.accounts().empty());

    // A credential the settings do not list: deleted, nothing written, still signalled.
    ASSERT_TRUE(backend.store->inner.store("github.com:ghost", "t2"));
    // Taken right before the removal, so an unchanged time shows that a removal with nothing to
    // take out leaves the file alone.
    const auto written = std::filesystem::last_write_time(backend.settings_path());
    EXPECT_EQ(backend.call("remove_authentication", R"({"host": "github.com", "username": "ghost"})"), "null");
    EXPECT_EQ(backend.token("github.com:ghost"), std::nullopt);
    EXPECT_EQ(std::filesystem::last_write_time(backend.settings_path()), written);
    EXPECT_EQ(logs.count("warning Account ghost@github.com was not found in settings"), 1u);
    // One signal for other and one for ghost, counted since the channel was last emptied.
    EXPECT_EQ(backend.settings_signals(), 2u);

    // Names unfit for the store change nothing.
    for (const char* args : {R"({"host": "github.com", "username": "a:b"})", R"({"host": "", "username": "octo"})",
                             R"({"host": "github.com", "username": "-octo"})"}) {
        EXPECT_EQ(backend.call("remove_authentication", args),
                  R"(ERR {"InternalError":{"message":"Failed to remove authentication from keychain: Invalid authentication state"}})");
    }
    // From here on the inner store fails. The removal stops at the keyring, so the settings stay
    // as they are and no signal is sent, which the count of 0 checks together with the three
    // refused names.
    backend.store->inner.fail_with("keyring is locked");
    EXPECT_EQ(backend.call("remove_authentication", R"({"host": "github.com", "username": "octo"})"),
              R"(ERR {"InternalError":{"message":"Failed to remove authentication from keychain: Keyring/credential storage error: keyring is locked"}})");
    EXPECT_EQ(backend.settings_signals(), 0u);
    EXPECT_EQ(backend.call("remove_authentication", R"({"host": "github.com"})"),
              R"(ERR "invalid args `username` for command `remove_authentication`: command remove_authentication missing required key username")");
}

// Signed in through the device flow, the stored token serves a fetch of the open repository
// from a Git server behind basic auth.
TEST(AuthCommands, SignedInTokenServesAFetch) {
    AuthBackend backend;
    // The repository commands go on the same dispatcher and state, so the fetch looks for its
    // credentials in the store the sign-in has filled.
    cmd::install_repository_commands(*backend.dispatcher, backend.state);
    // The Git server stands for the service's host.
    auth_logic::GithubServiceOverride loopback{
        {"127.0.0.1", backend.server.origin(), backend.server.origin(), "users.noreply.github.com", "Iv1.testclientid0001"}};
    test_support::TempDir root{"served"};
    test_support::TempRepo work;
    work.commit_file("a.txt", "one\n", "first");
    const auto bare = root.path() / "r.git";
    // A bare copy is what the Git server offers; work remains the place where new commits are
    // made.
    test_support::git_in(root.path(), {"clone", "-q", "--bare", work.path().string(), bare.string()});
    // Accepts only this user and password. They have to match the login and the access token
    // queued below, or the fetch is refused.
    test_support::GitHttpServer git_server{root.path(), "tester", "device-flow-token"};
    test_support::TempDir ours_dir{"ours"};
    const auto ours = ours_dir.path() / "ours";
    // Cloned from the path on disk, because the server would ask for credentials that do not exist
    // yet. Only afterwards is origin pointed at the server.
    test_support::git_in(ours_dir.path(), {"clone", "-q", bare.string(), ours.string()});
    test_support::git_in(ours, {"remote", "set-url", "origin", git_server.url_for("r.git")});

    backend.server.push(CannedResponse::json(device_json()));
    backend.server.push(CannedResponse::json(R"({"access_token": "device-flow-token"})"));
    backend.server.push(CannedResponse::json(R"({"login": "tester"})"));
    ASSERT_EQ(backend.sign_in(), R"({"host":"127.0.0.1","username":"tester"})");

    const std::string branch = work.git({"symbolic-ref", "--short", "HEAD"});
    // Committed after ours was cloned and pushed to the bare repository by path, so ours can get
    // it only through the fetch.
    const std::string theirs = work.commit_file("c.txt", "c\n", "theirs");
    work.git({"push", "-q", bare.string(), "HEAD"});
    ASSERT_TRUE(backend.state->repository_manager->switch_to(ours.string()).has_value());
    ASSERT_EQ(backend.call("fetch_from_remote", R"({"args": {"remote_name": "origin"}})"), "null");
    std::string fetched;
    // The tracking branch is polled instead of being read once, so the test does not depend on the
    // ref being in place at the moment the command replies.
    test_support::eventually([&] {
        // The branch name is cut at its line end before it goes into the ref. With -q and --verify
        // a missing ref prints no hash, so the comparison stays false until the fetch has written
        // it.
        auto r = test_support::git_in(ours, {"rev-parse", "-q", "--verify", "refs/remotes/origin/" + branch.substr(0, branch.find('\n'))});
        fetched = r.out.substr(0, r.out.find('\n'));
        return fetched == theirs;
    });
    EXPECT_EQ(fetched, theirs) << "the fetch did not bring the remote branch";
}
