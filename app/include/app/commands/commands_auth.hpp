#pragma once
// The sign-in commands: authenticate_with_github (the device flow, its one message on the
// call's "onEvent" channel, the account into settings.json), get_authenticated_accounts,
// remove_authentication and cancel_authentication; and AuthCancellation, the link between the
// running sign-in and its cancel.
//
// A sign-in runs on a thread of its own (it can wait for minutes), never on a dispatcher
// worker. Starting a sign-in cancels the one it replaces; a cancelled sign-in never adds an
// account. When the installed commands go away, running sign-ins are cancelled and joined.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/host/command_dispatcher.hpp"
#include "app/state_management/global_state.hpp"
#include "auth_logic/auth_error.hpp"
#include "auth_logic/auth_service.hpp"
#include "shared_contracts/error.hpp"

namespace app::commands {

inline constexpr const char* kCommandsAuthLogTarget = "git_stravel::commands_auth";

// The cancellation of the most recently started sign-in.
class AuthCancellation {
public:
    // Puts a new sign-in's cancellation into the slot and cancels the one it replaces.
    void set_token(std::stop_source source);
    // Cancels the sign-in in the slot, if any, and empties the slot.
    void cancel();
    // Runs `commit` unless `token` is cancelled; a cancel waits meanwhile. False when cancelled.
    bool commit_unless_cancelled(const std::stop_token& token, const std::function<void()>& commit);

private:
    std::mutex mutex_;
    std::optional<std::stop_source> slot_;
};

// What a sign-in talks to; tests replace the clock.
struct SignInEnvironment {
    std::function<std::unique_ptr<auth_logic::HttpClient>()> make_client;  // CurlHttpClient when empty
    auth_logic::FlowTimer* timer = nullptr;                                 // the steady clock when empty
};

// The reply of a failed sign-in.
shared_contracts::BackendError sign_in_error(const auth_logic::AuthError& error);

// Installs the four commands. The returned handle keeps the sign-in threads; the handlers hold
// it too, so it lives as long as either.
struct AuthCommandsState;
std::shared_ptr<AuthCommandsState> install_auth_commands(host::CommandDispatcher& dispatcher,
                                                         state_management::GlobalAppStateHandle state,
                                                         SignInEnvironment environment = {});

}  // namespace app::commands
