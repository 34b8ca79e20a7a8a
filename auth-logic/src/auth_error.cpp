/*
 * Turns an AuthError, which pairs a kind with a detail text, into strings for two audiences.
 * display() gives a sentence for people, while debug() gives a compact form that starts with the
 * kind's name and quotes the detail, as used in log lines. A new kind needs an entry in both name
 * and display switches, and one in debug() if it carries no detail.
 */
#include "auth_logic/auth_error.hpp"

#include "shared_contracts/debug_format.hpp"

namespace auth_logic {

// The result views a string literal, so it stays valid for the whole run and debug() can copy it
// at leisure.
std::string_view auth_error_kind_name(AuthError::Kind kind) {
    switch (kind) {
        case AuthError::Kind::OAuth2: return "OAuth2";
        case AuthError::Kind::OAuth2DeviceFlow: return "OAuth2DeviceFlow";
        case AuthError::Kind::OAuth2DeviceAuth: return "OAuth2DeviceAuth";
        case AuthError::Kind::Http: return "Http";
        case AuthError::Kind::Keyring: return "Keyring";
        case AuthError::Kind::KeyringUnavailable: return "KeyringUnavailable";
        case AuthError::Kind::Json: return "Json";
        case AuthError::Kind::UrlParse: return "UrlParse";
        case AuthError::Kind::AuthenticationDenied: return "AuthenticationDenied";
        case AuthError::Kind::InvalidState: return "InvalidState";
        case AuthError::Kind::NoCredentialsFound: return "NoCredentialsFound";
        case AuthError::Kind::GitHubApi: return "GitHubApi";
    }
    // Reached for a value outside the enumerators, for example one made by a cast.
    return "Unknown";
}

std::string AuthError::display() const {
    switch (kind_) {
        case Kind::OAuth2: return "OAuth2 flow error: " + detail_;
        case Kind::OAuth2DeviceFlow: return "OAuth2 device flow error: " + detail_;
        case Kind::OAuth2DeviceAuth: return "OAuth2 device authorization error: " + detail_;
        case Kind::Http: return "HTTP request failed: " + detail_;
        case Kind::Keyring: return "Keyring/credential storage error: " + detail_;
        case Kind::KeyringUnavailable: return "The desktop keyring is unavailable: " + detail_;
        case Kind::Json: return "JSON serialization/deserialization error: " + detail_;
        case Kind::UrlParse: return "URL parsing error: " + detail_;
        // This kind and InvalidState carry no detail worth showing, so detail_ is left out here
        // and in debug().
        case Kind::AuthenticationDenied: return "Authentication expired or was denied";
        case Kind::InvalidState: return "Invalid authentication state";
        case Kind::NoCredentialsFound: return "No credentials found for host: " + detail_;
        case Kind::GitHubApi: return "GitHub API error: " + detail_;
    }
    return detail_;
}

std::string AuthError::debug() const {
    std::string name(auth_error_kind_name(kind_));
    switch (kind_) {
        case Kind::AuthenticationDenied:
        case Kind::InvalidState:
            return name;
        // Written like a struct with a named field; the default branch below writes the detail as
        // a bare value in parentheses.
        case Kind::GitHubApi:
            return name + " { message: " + shared_contracts::quote_debug(detail_) + " }";
        default:
            return name + "(" + shared_contracts::quote_debug(detail_) + ")";
    }
}

}  // namespace auth_logic
