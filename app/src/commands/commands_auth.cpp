/*
 * Signs GitHub accounts in and out and keeps the account list of the settings in step with the
 * stored credentials. A sign-in runs on a thread of its own: the handler puts a stop source into
 * AuthCancellation and starts run_sign_in, which sends the device details over the page's channel
 * and answers the call when the flow ends. Saving the new account and cancelling take the same
 * lock, so one of them clearly comes first. Listing, removing and cancelling are answered by their
 * handlers without a thread.
 */
#include "app/commands/commands_auth.hpp"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <thread>

#include "app/commands/command_args.hpp"
#include "app/logging.hpp"
#include "auth_logic/account_credentials.hpp"

namespace app::commands {
namespace sc = shared_contracts;
using auth_logic::AuthError;

namespace {

spdlog::logger& log() { return target_logger(kCommandsAuthLogTarget); }

bool lists(const sc::SettingsState& settings, const sc::AuthenticatedAccount& account) {
    return std::ranges::find(settings.authenticated_accounts, account) != settings.authenticated_accounts.end();
}

}  // namespace

// ---- AuthCancellation -----------------------------------------------------------------------

void AuthCancellation::set_token(std::stop_source source) {
    std::scoped_lock lock(mutex_);
    // A new sign-in replaces the one before: the older flow is told to stop under the same lock
    // that stores the new source, so a cancel cannot slip in between and hit the wrong one.
    if (slot_) slot_->request_stop();
    slot_ = std::move(source);
}

void AuthCancellation::cancel() {
    std::scoped_lock lock(mutex_);
    if (slot_) slot_->request_stop();
    // With the slot emptied, a second cancel finds nothing to stop and does nothing.
    slot_.reset();
}

bool AuthCancellation::commit_unless_cancelled(const std::stop_token& token, const std::function<void()>& commit) {
    // The lock is held from the check until commit has returned. A cancel that comes first makes
    // this return false; one that comes during commit waits and is too late to undo it. So commit
    // must not call back into this object.
    std::scoped_lock lock(mutex_);
    if (token.stop_requested()) return false;
    commit();
    return true;
}

// ---- the reply of a failed sign-in ----------------------------------------------------------

sc::BackendError sign_in_error(const AuthError& error) {
    using Kind = AuthError::Kind;
    constexpr const char* kInternal = "Authentication failed due to internal error";
    switch (error.kind()) {
        case Kind::OAuth2: return sc::BackendError::AuthenticationRequired{"OAuth2 flow failed"};
        case Kind::Http: return sc::BackendError::NetworkError{"Network request failed during authentication"};
        case Kind::Keyring: return sc::BackendError::internal("Failed to store credentials securely");
        // The user can fix this one, so the reply carries the detail and tells what to start,
        // unlike the plain keyring failure above.
        case Kind::KeyringUnavailable:
            return sc::BackendError::ExternalServiceError{
                "Desktop keyring",
                fmt::format("The desktop keyring (Secret Service) is unavailable, so a sign-in could not be kept: {}. "
                            "Start GNOME Keyring or KWallet and sign in again.",
                            error.detail())};
        case Kind::AuthenticationDenied:
            return sc::BackendError::AuthenticationRequired{"Authentication was denied or expired"};
        case Kind::GitHubApi: return sc::BackendError::ExternalServiceError{"GitHub API", error.detail()};
        // These kinds share one general text without their detail; run_sign_in writes the full
        // error to the log before it asks for this reply.
        case Kind::OAuth2DeviceFlow:
        case Kind::OAuth2DeviceAuth:
        case Kind::Json:
        case Kind::UrlParse:
        case Kind::InvalidState:
        case Kind::NoCredentialsFound: return sc::BackendError::internal(kInternal);
    }
    // The switch has no default, which lets a compiler warn about a Kind without a case; a value
    // outside the enumeration ends up here.
    return sc::BackendError::internal(kInternal);
}

// ---- the running sign-ins -------------------------------------------------------------------

struct AuthCommandsState {
    // Held by shared_ptr so that a sign-in thread can keep it without keeping this whole state.
    std::shared_ptr<AuthCancellation> cancellation = std::make_shared<AuthCancellation>();
    SignInEnvironment environment;

    struct Running {
        std::stop_source stop;
        // Shared by the list entry and its thread, which sets it as its last step. Once it reads
        // true, joining the thread takes next to no time.
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::mutex mutex;
    std::list<Running> running;

    // Starts `work` on a thread of its own, after joining the sign-ins that have ended.
    void start(std::stop_source stop, std::function<void()> work) {
        std::scoped_lock lock(mutex);
        // Ended threads are joined here or in the destructor, so the last one to end stays in the
        // list until the next sign-in starts or the state goes away.
        for (auto it = running.begin(); it != running.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // work has to deal with its own exceptions: one that leaves a thread's function ends the
        // process, and done would not be set.
        std::thread thread([work = std::move(work), done] {
            work();
            done->store(true);
        });
        running.push_back(Running{std::move(stop), std::move(done), std::move(thread)});
    }

    ~AuthCommandsState() {
        std::scoped_lock lock(mutex);
        // Stop requests go out to the whole list before the first join, so the waits overlap:
        // three threads that each need two seconds to notice take about two seconds together, not
        // six. The threads do not use this mutex, so joining them while holding it cannot
        // deadlock.
        for (auto& r : running) r.stop.request_stop();
        for (auto& r : running) r.thread.join();
    }
};

namespace {

void send_settings_signal(const state_management::GlobalAppState& state, const char* context) {
    // A failed send is only logged, because the change it reports has been made by then and the
    // caller still answers success.
    if (auto sent = state.services->state_sender.send(state_management::state_signal::AppSettings{}); !sent)
        log().warn("Failed to send state refresh signal after {}: channel closed", context);
}

// The sign-in itself, on its own thread; answers the call once.
void run_sign_in(const state_management::GlobalAppStateHandle& state, const std::shared_ptr<AuthCancellation>& cancellation,
                 const SignInEnvironment& environment, const std::shared_ptr<host::PageChannel>& channel,
                 const std::stop_token& token, const host::Responder& respond) {
    // An environment without make_client gets the real network client; a given one takes its place
    // for the whole flow.
    auto client = environment.make_client ? environment.make_client() : std::make_unique<auth_logic::CurlHttpClient>();
    const auto notify = [&channel](const auth_logic::DeviceAuthDetails& details) {
        // An exception from the channel stops here, so it cannot break off the device flow from
        // inside its callback.
        try {
            channel->send(json_value_of(details));
        } catch (const std::exception& e) {
            log().error("Failed to send device auth details to frontend: {}", e.what());
        }
    };
    // The token is stopped by cancel_authentication, by a newer sign-in and by the destruction of
    // AuthCommandsState, so these three end the flow the same way.
    auto result = auth_logic::run_github_device_flow(*client, notify, token, {nullptr, environment.timer});
    if (!result) {
        log().error("GitHub authentication failed: {}", result.error().display());
        respond(host::CommandReply::rejection(sc::to_json_value(sign_in_error(result.error()))));
        return;
    }
    const sc::AuthenticatedAccount account = *result;
    log().info("GitHub authentication successful for user: {}", account.username);

    std::optional<sc::BackendError> failure;
    // The account is saved inside the commit, so that a cancel cannot fall between the check of
    // the token and the save. The settings' update lock is taken within the cancellation lock
    // here; taking the two in the opposite order elsewhere could deadlock.
    const bool committed = cancellation->commit_unless_cancelled(token, [&] {
        bool added = false;
        auto saved = state->services->persistence->update_settings([&](sc::SettingsState& settings) {
            // Signing in again with a listed account changes nothing and leaves a single entry;
            // false tells update_settings that there is no change.
            if (lists(settings, account)) return false;
            settings.authenticated_accounts.push_back(account);
            return added = true;
        });
        if (!saved) {
            // commit_unless_cancelled returns true even when the save fails, as it reports only
            // that commit ran. The failure is therefore carried out in its own variable and
            // checked after the cancelled case.
            failure = sc::BackendError::internal(fmt::format("Failed to save authentication settings: {}", saved.error()));
            return;
        }
        if (added) log().info("Added account {}@{} to settings", account.username, account.host);
    });
    if (!committed) {
        // Cancelled after the token reached the store: no account is added, and the token of an
        // account the settings do not list is taken out of the store again.
        const AuthError denied(AuthError::Kind::AuthenticationDenied);
        log().error("GitHub authentication failed: {}", denied.display());
        // Under the settings' update lock, so that no save lists the account in between.
        (void)state->services->persistence->update_settings([&](sc::SettingsState& settings) {
            // If the account was listed by an earlier sign-in, its credential stays: cancelling a
            // repeated sign-in must not sign out an account that is still in the list. A failed
            // removal is ignored, since the call is rejected as denied either way.
            if (!lists(settings, account)) (void)auth_logic::remove_stored_credential(account.host, account.username);
            return false;
        });
        respond(host::CommandReply::rejection(sc::to_json_value(sign_in_error(denied))));
        return;
    }
    if (failure) {
        respond(host::CommandReply::rejection(sc::to_json_value(*failure)));
        return;
    }
    send_settings_signal(*state, "authentication");
    respond(host::CommandReply::success(json_value_of(account)));
}

}  // namespace

// The sign-in and cancel handlers share the returned state with the caller. Its destructor, which
// stops and joins the threads, runs when the last of these shares is gone.
std::shared_ptr<AuthCommandsState> install_auth_commands(host::CommandDispatcher& dispatcher,
                                                         state_management::GlobalAppStateHandle state,
                                                         SignInEnvironment environment) {
    auto shared = std::make_shared<AuthCommandsState>();
    shared->environment = std::move(environment);

    dispatcher.set_handler("authenticate_with_github", [state, shared](host::CommandCall call) {
        const auto* reference = call.args.if_contains("onEvent");
        if (reference == nullptr) {
            call.respond(host::CommandReply::rejection(boost::json::string(invalid_args(
                "onEvent", call.name, fmt::format("command {} missing required key onEvent", call.name)))));
            return;
        }
        // A call that brings no channel_for is treated like a reference that names no channel:
        // without one the page could not be shown the device details.
        std::shared_ptr<host::PageChannel> channel = call.channel_for ? call.channel_for(*reference) : nullptr;
        if (!channel) {
            call.respond(host::CommandReply::rejection(
                boost::json::string(invalid_args("onEvent", call.name, "invalid type: expected a channel"))));
            return;
        }
        log().info("Starting GitHub Device Authorization flow");
        std::stop_source stop;
        // The source is registered before the thread starts, so a cancel that arrives right after
        // this handler finds it. Copies of a stop_source share one state: the slot, the Running
        // entry and the token all refer to the same sign-in.
        shared->cancellation->set_token(stop);
        // The thread gets the cancellation and a copy of the environment, not shared itself. If it
        // held the last share, the destructor would run on that thread and try to join it from
        // within.
        shared->start(stop, [state, cancellation = shared->cancellation, environment = shared->environment, channel,
                             token = stop.get_token(), respond = call.respond] {
            run_sign_in(state, cancellation, environment, channel, token, respond);
        });
    });

    dispatcher.set_handler("get_authenticated_accounts", make_handler([state](const CallArgs&) -> std::expected<boost::json::value, Refusal> {
        log().debug("Retrieving authenticated accounts from settings");
        const auto accounts = state->services->persistence->load_settings().authenticated_accounts;
        log().debug("Retrieved {} authenticated accounts from settings", accounts.size());
        return json_value_of(accounts);
    }));

    dispatcher.set_handler("remove_authentication", make_handler([state](const CallArgs& args) -> std::expected<boost::json::value, Refusal> {
        auto host = args.take<std::string>("host");
        if (!host) return std::unexpected(host.error());
        auto username = args.take<std::string>("username");
        if (!username) return std::unexpected(username.error());
        log().info("Removing authentication for {}@{}", *username, *host);
        // The credential goes first. If that fails, the account stays listed and the page can ask
        // for the removal again; the other order could leave a stored token that no list entry
        // shows.
        if (auto removed = auth_logic::remove_stored_credential(*host, *username); !removed) {
            log().error("Failed to remove authentication from keychain for {}@{}: {}", *username, *host,
                        removed.error().display());
            return std::unexpected(sc::BackendError::internal(
                fmt::format("Failed to remove authentication from keychain: {}", removed.error().display())));
        }
        log().info("Successfully removed token from keychain for {}@{}", *username, *host);
        {
            const sc::AuthenticatedAccount account{*host, *username};
            std::size_t erased = 0;
            auto saved = state->services->persistence->update_settings([&](sc::SettingsState& settings) {
                // Removes every entry equal to the account. With none found, erased is 0 and the
                // update reports no change, yet the command still succeeds, since the credential
                // has been removed.
                erased = std::erase(settings.authenticated_accounts, account);
                return erased > 0;
            });
            if (!saved)
                return std::unexpected(sc::BackendError::internal(
                    fmt::format("Failed to save updated authentication settings: {}", saved.error())));
            if (erased > 0)
                log().info("Removed account {}@{} from settings", *username, *host);
            else
                log().warn("Account {}@{} was not found in settings", *username, *host);
        }
        send_settings_signal(*state, "removing authentication");
        log().info("Successfully completed authentication removal for {}@{}", *username, *host);
        return nullptr;
    }));

    dispatcher.set_handler("cancel_authentication", make_handler([shared](const CallArgs&) -> std::expected<boost::json::value, Refusal> {
        log().info("Cancelling ongoing authentication flow");
        // This only asks the flow to stop and does not wait for it. The authenticate call gets its
        // own answer from its thread, possibly after this one; with no sign-in registered, the
        // command succeeds without effect.
        shared->cancellation->cancel();
        log().info("Authentication flow cancelled");
        return nullptr;
    }));
    return shared;
}

}  // namespace app::commands
