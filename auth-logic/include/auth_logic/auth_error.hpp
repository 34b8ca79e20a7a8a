#pragma once
// AuthError: the one error type of the sign-in library. Each variant carries at most the
// text of the failure underneath it; display() is the text shown and logged.
#include <string>
#include <string_view>

namespace auth_logic {

class AuthError {
public:
    enum class Kind {
        OAuth2,
        OAuth2DeviceFlow,
        OAuth2DeviceAuth,
        Http,
        Keyring,
        KeyringUnavailable,
        Json,
        UrlParse,
        AuthenticationDenied,
        InvalidState,
        NoCredentialsFound,
        GitHubApi,
    };

    AuthError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    static AuthError keyring(std::string detail) { return {Kind::Keyring, std::move(detail)}; }
    static AuthError invalid_state() { return {Kind::InvalidState}; }

    Kind kind() const { return kind_; }
    // The carried text: the underlying failure, the host (NoCredentialsFound) or the API
    // message (GitHubApi); empty for the variants that carry nothing.
    const std::string& detail() const { return detail_; }

    // "Keyring/credential storage error: ...", "Invalid authentication state", ...
    std::string display() const;
    // The variant name, with the carried value: Keyring("..."), GitHubApi { message: "..." }.
    std::string debug() const;

    friend bool operator==(const AuthError&, const AuthError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

std::string_view auth_error_kind_name(AuthError::Kind kind);

}  // namespace auth_logic
