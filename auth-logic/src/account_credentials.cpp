/*
 * Turns a remote URL into a Git credential by way of the credential store, and writes and deletes
 * the store entries behind it. git_credentials_for_url drives the reading side: parse_remote_url
 * takes the URL apart, the scheme is checked, get_stored_credential finds the account and token
 * for the host, and libgit2 wraps them. Entries are keyed by host and user name, so saving,
 * removing and looking up must build the key alike, through credential_user. The one state held
 * here is the table of libcurl functions, filled on first need. redact_url_userinfo works on plain
 * text and needs no parser.
 */
#include "auth_logic/account_credentials.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "auth_logic/credential_store.hpp"
#include "on_demand_library.hpp"
#include "shared_contracts/logging.hpp"

namespace auth_logic {

namespace {

spdlog::logger& log() { return shared_contracts::target_logger(kAuthServiceLogTarget); }

// A colon is not in the set, so a key "host:username" built from two validated parts can be split
// in one way only.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string lower_ascii(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can be.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// libcurl's URL parser, loaded with libcurl on the first remote URL the process reads.
struct CurlUrlApi {
    // decltype reads only the types from curl's header; the addresses are filled in at run time
    // and stay null until then.
    decltype(::curl_url)* create = nullptr;
    decltype(::curl_url_cleanup)* cleanup = nullptr;
    decltype(::curl_url_set)* set = nullptr;
    decltype(::curl_url_get)* get = nullptr;
    decltype(::curl_free)* free = nullptr;
};

const CurlUrlApi* curl_url_api() {
    // Initialised once, even with several threads calling. A failed load is remembered as well:
    // later calls return null without another attempt or another log line.
    static const std::optional<CurlUrlApi> api = []() -> std::optional<CurlUrlApi> {
        static OnDemandLibrary libcurl("libcurl.so.4");
        CurlUrlApi found;
        std::string failure;
        // F is deduced from the slot, so each symbol gets the type of its own field. Only the
        // first failure is kept for the log, and a single missing symbol makes the whole table
        // unusable.
        const auto take = [&]<class F>(F*& slot, const char* name) {
            if (auto f = libcurl.function<F>(name)) slot = *f;
            else if (failure.empty()) failure = f.error();
        };
        take(found.create, "curl_url");
        take(found.cleanup, "curl_url_cleanup");
        take(found.set, "curl_url_set");
        take(found.get, "curl_url_get");
        take(found.free, "curl_free");
        if (!failure.empty()) {
            log().error("Remote URLs cannot be read: {}", failure);
            return std::nullopt;
        }
        return found;
    }();
    return api ? &*api : nullptr;
}

struct CurlUrlDeleter {
    // Must outlive the handle; it points into the static table of curl_url_api.
    const CurlUrlApi* api;
    void operator()(CURLU* u) const { api->cleanup(u); }
};

// One part of a parsed URL; "" when the URL has none.
std::string url_part(const CurlUrlApi& api, CURLU* url, CURLUPart part) {
    char* value = nullptr;
    // With flags 0 nothing is decoded or filled in: "%40" in a user name stays "%40", and a URL
    // without a port gives "" and not the scheme's default.
    if (api.get(url, part, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    // The string was allocated by libcurl, so it goes back through libcurl's own free once copied.
    api.free(value);
    return out;
}

// git's rule for the short SSH form: no scheme, and a colon before any slash. The bracketed
// form "[user@host:port]:path" carries a port.
std::optional<RemoteUrl> parse_short_ssh_form(std::string_view url) {
    if (url.empty() || url.find("://") != std::string_view::npos) return std::nullopt;
    RemoteUrl out;
    out.scheme = "ssh";
    out.short_ssh_form = true;
    std::string_view authority;
    std::string_view path;
    // "[git@host:2222]:repo.git" gives port "2222", authority "git@host" and path "repo.git".
    if (url.front() == '[') {
        const auto close = url.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = url.substr(1, close - 1);
        path = url.substr(close + 2);
        if (const auto colon = inside.rfind(':'); colon != std::string_view::npos && inside.find(']') == std::string_view::npos) {
            out.port = std::string(inside.substr(colon + 1));
            inside = inside.substr(0, colon);
        }
        authority = inside;
    } else {
        const auto colon = url.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // In "git@host:owner/repo.git" the colon at 8 comes before the slash at 14, so it splits
        // there. In "./a:b" the slash comes first, and the text is no SSH remote.
        const auto slash = url.find('/');
        if (slash != std::string_view::npos && slash < colon) return std::nullopt;
        authority = url.substr(0, colon);
        path = url.substr(colon + 1);
    }
    // The last "@" separates user and host, so a user name may itself contain one.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.user = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    if (authority.empty() || path.empty()) return std::nullopt;
    out.host = std::string(authority);
    // A relative path gains a leading slash, "owner/repo.git" becoming "/owner/repo.git"; an
    // absolute one is kept.
    out.path = path.front() == '/' ? std::string(path) : "/" + std::string(path);
    return out;
}

}  // namespace

// ---- accounts in the store ------------------------------------------------------------------

std::optional<std::string_view> validate_credential_component(std::string_view text) {
    // The result is a view of the caller's text and lives no longer than that text.
    if (text.empty() || text.size() > 255) return std::nullopt;
    if (!std::ranges::all_of(text, is_name_char)) return std::nullopt;
    const auto edge = [](char c) { return c == '-' || c == '.'; };
    if (edge(text.front()) || edge(text.back())) return std::nullopt;
    return text;
}

std::expected<void, AuthError> store_credential(std::string_view host, std::string_view username,
                                                std::string_view token) {
    // Both parts are checked before the store is touched, so a bad name yields InvalidState and
    // never a keyring error.
    if (!validate_credential_component(host) || !validate_credential_component(username))
        return std::unexpected(AuthError::invalid_state());
    auto stored = credential_store()->store(credential_user(host, username), std::string(token));
    if (!stored) return std::unexpected(AuthError::keyring(std::move(stored.error().message)));
    return {};
}

std::expected<void, AuthError> remove_stored_credential(std::string_view host, std::string_view username) {
    if (!validate_credential_component(host) || !validate_credential_component(username))
        return std::unexpected(AuthError::invalid_state());
    auto removed = credential_store()->remove(credential_user(host, username));
    if (!removed) return std::unexpected(AuthError::keyring(std::move(removed.error().message)));
    // The caller wanted the entry gone and it is, hence a warning and success.
    if (!*removed) log().warn("Token for {}:{} was already missing from keychain", host, username);
    return {};
}

std::expected<std::optional<StoredCredential>, AuthError> get_stored_credential(
    std::string_view host, std::span<const AuthenticatedAccount> accounts) {
    // The comparison is exact, case included, so the host must be spelled as in the account
    // record.
    const auto account = std::ranges::find_if(accounts, [&](const AuthenticatedAccount& a) { return a.host == host; });
    if (account == accounts.end()) return std::optional<StoredCredential>{};
    auto secret = credential_store()->load(credential_user(account->host, account->username));
    if (!secret) return std::unexpected(AuthError::keyring(std::move(secret.error().message)));
    // An error means the store failed; an empty optional means it answered and holds no such
    // entry. Callers report the two differently.
    if (!*secret) return std::optional<StoredCredential>{};
    return std::optional<StoredCredential>{StoredCredential{std::string(host), account->username, std::move(**secret)}};
}

// ---- remote URLs ----------------------------------------------------------------------------

bool RemoteUrl::is_loopback() const {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

std::optional<RemoteUrl> parse_remote_url(std::string_view url) {
    // Tried first, so a short SSH remote is read without loading libcurl.
    if (auto short_form = parse_short_ssh_form(url)) return short_form;
    const CurlUrlApi* api = curl_url_api();
    if (!api) return std::nullopt;
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(api->create(), CurlUrlDeleter{api});
    if (!handle) return std::nullopt;
    const std::string text(url);
    // c_str() would end at an embedded NUL, and the parser would then judge only the part before
    // it.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // The first flag admits schemes libcurl itself cannot transfer, such as ssh and git; the
    // second keeps "/../" in the path as written. Text without a scheme is refused, since no
    // guessing is asked for.
    if (api->set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    RemoteUrl out;
    out.scheme = lower_ascii(url_part(*api, handle.get(), CURLUPART_SCHEME));
    if (out.scheme.empty()) return std::nullopt;
    out.user = url_part(*api, handle.get(), CURLUPART_USER);
    // Only the presence of a password is recorded, not its text; an empty one, as in "user:@host",
    // counts as none.
    out.has_password = !url_part(*api, handle.get(), CURLUPART_PASSWORD).empty();
    out.host = url_part(*api, handle.get(), CURLUPART_HOST);
    if (out.scheme == "http" || out.scheme == "https") out.host = lower_ascii(std::move(out.host));
    out.port = url_part(*api, handle.get(), CURLUPART_PORT);
    out.path = url_part(*api, handle.get(), CURLUPART_PATH);
    return out;
}

std::string redact_url_userinfo(std::string_view text) {
    std::string out;
    // Everything before this offset is already in the output, copied or replaced.
    std::size_t done = 0;
    for (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos;
         scheme_end = text.find("://", scheme_end + 3)) {
        const auto start = scheme_end + 3;
        if (start < done) continue;
        // Quotes and white space end the authority too, so an "@" later in a log sentence is not
        // taken for part of the URL.
        auto authority_end = text.find_first_of("/?#'\" \t\r\n", start);
        if (authority_end == std::string_view::npos) authority_end = text.size();
        // The last "@" counts, so a password containing one is covered whole.
        const auto at = text.substr(start, authority_end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        out.append(text.substr(done, start - done));
        out += "***";
        done = start + at;
    }
    out.append(text.substr(done));
    return out;
}

// ---- Git credentials ------------------------------------------------------------------------

std::expected<GitCredentialPtr, GitCredentialError> git_credentials_for_url(
    std::string_view remote_url, std::span<const AuthenticatedAccount> accounts) {
    const auto url = parse_remote_url(remote_url);
    if (!url) return std::unexpected(GitCredentialError{kInvalidGitUrl});
    if (url->host.empty()) return std::unexpected(GitCredentialError{kGitUrlMissingHost});
    if (!(url->scheme == "https" || (url->scheme == "http" && url->is_loopback())))
        return std::unexpected(GitCredentialError{kTokenNeedsHttps});

    // Only the host selects the account; a port or user name in the URL plays no part.
    auto stored = get_stored_credential(url->host, accounts);
    // The store's own error text is dropped here; the caller sees just the fixed message.
    if (!stored) return std::unexpected(GitCredentialError{kFailedToRetrieveCredentials});
    if (!*stored) return std::unexpected(GitCredentialError{kNoAuthenticationForHost});

    log().debug("Providing credentials for user '{}' at host '{}'", (*stored)->username, url->host);
    git_credential* credential = nullptr;
    // libgit2 makes its own copies of both strings, so the credential stays valid after the local
    // ones are gone.
    if (git_credential_userpass_plaintext_new(&credential, (*stored)->username.c_str(), (*stored)->token.c_str()) < 0 ||
        !credential)
        return std::unexpected(GitCredentialError{kFailedToRetrieveCredentials});
    // The caller owns the credential and must release() it when handing it to libgit2 from a
    // callback, which then frees it.
    return GitCredentialPtr(credential);
}

}  // namespace auth_logic
