/*
 * Holds the GitHub endpoints in use: the built-in ones, or those of a GithubServiceOverride while
 * it lives. It also decides which URLs may receive credentials.
 */
#include "auth_logic/github_service.hpp"

#include <fmt/format.h>

#include <mutex>

#include "auth_logic/account_credentials.hpp"

namespace auth_logic {
namespace {

std::mutex g_mutex;
std::shared_ptr<const GithubService> g_current;

}  // namespace

const GithubService& built_in_github_service() {
    static const GithubService service{
        STRAVEL_GITHUB_HOST, STRAVEL_GITHUB_OAUTH_ORIGIN, STRAVEL_GITHUB_API_ORIGIN,
        STRAVEL_GITHUB_NOREPLY_DOMAIN, STRAVEL_GITHUB_CLIENT_ID,
    };
    return service;
}

// The shared pointer is a snapshot: a caller keeps its service even when an override starts or
// ends.
std::shared_ptr<const GithubService> github_service() {
    std::scoped_lock lock(g_mutex);
    if (!g_current) g_current = std::make_shared<const GithubService>(built_in_github_service());
    return g_current;
}

std::expected<void, std::string> check_secure_endpoint(const GithubService& service, std::string_view url) {
    const auto parsed = parse_remote_url(url);
    if (!parsed || parsed->short_ssh_form || parsed->host.empty())
        return std::unexpected(fmt::format("invalid URL: {}", url));
    if (parsed->scheme == "https") return {};
    // Plain http needs both a loopback host and the flag, which GithubServiceOverride sets.
    if (parsed->scheme == "http" && parsed->is_loopback() && service.loopback_http_allowed) return {};
    return std::unexpected(fmt::format("refusing to send credentials to {}: only https is allowed", url));
}

GithubServiceOverride::GithubServiceOverride(GithubService service) {
    service.loopback_http_allowed = true;
    auto replacement = std::make_shared<const GithubService>(std::move(service));
    std::scoped_lock lock(g_mutex);
    // May be null if nothing has asked for the service yet; github_service() then rebuilds the
    // default. Nested overrides must end in reverse order.
    previous_ = g_current;
    g_current = std::move(replacement);
}

GithubServiceOverride::~GithubServiceOverride() {
    std::scoped_lock lock(g_mutex);
    g_current = std::move(previous_);
}

}  // namespace auth_logic
