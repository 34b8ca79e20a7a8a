#pragma once
// The signed-in accounts' tokens in the credential store, and the Git credentials handed to
// a remote. Log target "auth_logic::auth_service".
#include <git2.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth_logic/auth_error.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace auth_logic {

inline constexpr const char* kAuthServiceLogTarget = "auth_logic::auth_service";

using shared_contracts::AuthenticatedAccount;

// A host or user name fit to be part of a credential-store user: 1 to 255 bytes of ASCII
// letters, digits, "-" and ".", neither first nor last "-" or ".". Returned unchanged.
std::optional<std::string_view> validate_credential_component(std::string_view text);

// Stores (or replaces) the token of host:username in the process-wide store.
std::expected<void, AuthError> store_credential(std::string_view host, std::string_view username,
                                                std::string_view token);
// Removes the token of host:username; an entry already gone counts as removed (warn line).
std::expected<void, AuthError> remove_stored_credential(std::string_view host, std::string_view username);

struct StoredCredential {
    std::string host;
    std::string username;
    std::string token;
};

// The token of the first account with exactly this host; nothing when there is no such
// account or its entry is missing (later accounts of the host are not tried).
std::expected<std::optional<StoredCredential>, AuthError> get_stored_credential(
    std::string_view host, std::span<const AuthenticatedAccount> accounts);

// ---- remote URLs ----------------------------------------------------------------------------

// A remote URL taken apart. The short SSH form without a scheme ("git@host:owner/repo.git",
// git's rule: a colon before any slash) is read as ssh://git@host/owner/repo.git.
struct RemoteUrl {
    std::string scheme;    // lower case: "https", "http", "ssh", "git", "file", ...
    std::string user;      // user name of the URL, "" when none
    bool has_password = false;
    std::string host;      // lower case for http and https; IPv6 in brackets
    std::string port;      // "" when none
    std::string path;
    bool short_ssh_form = false;

    bool is_ssh() const { return scheme == "ssh" || scheme == "ssh+git" || scheme == "git+ssh"; }
    // A loopback host (127.0.0.0/8, ::1, localhost).
    bool is_loopback() const;
};

std::optional<RemoteUrl> parse_remote_url(std::string_view url);

// The text with the user info (user name and password) of every URL in it replaced by
// "***", for logs and error reports. The short SSH form keeps its user name, which cannot
// hold a password. Text without such a URL comes back unchanged.
std::string redact_url_userinfo(std::string_view text);

// ---- Git credentials ------------------------------------------------------------------------

struct GitCredentialDeleter {
    void operator()(git_credential* c) const { git_credential_free(c); }
};
using GitCredentialPtr = std::unique_ptr<git_credential, GitCredentialDeleter>;

inline constexpr const char* kInvalidGitUrl = "Invalid or malformed Git URL";
inline constexpr const char* kGitUrlMissingHost = "Git URL missing hostname";
inline constexpr const char* kFailedToRetrieveCredentials = "Failed to retrieve credentials";
inline constexpr const char* kNoAuthenticationForHost = "No authentication found for this host";
inline constexpr const char* kTokenNeedsHttps =
    "An account token is only sent over HTTPS; this remote does not use it";

// A failure of the provider: libgit2's general error code (-1), no error class, this text.
struct GitCredentialError {
    std::string message;
};

// The user name and token of the signed-in account for the remote's host, as a plain
// user-name/password credential. The token goes only to https URLs (and to plain http on a
// loopback host); every other scheme, SSH included, gets kTokenNeedsHttps. Each call reads
// the credential store again.
std::expected<GitCredentialPtr, GitCredentialError> git_credentials_for_url(
    std::string_view remote_url, std::span<const AuthenticatedAccount> accounts);

}  // namespace auth_logic
