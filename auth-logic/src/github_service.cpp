#include "auth_logic/github_service.hpp"

#include <mutex>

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

std::shared_ptr<const GithubService> github_service() {
    std::scoped_lock lock(g_mutex);
    if (!g_current) g_current = std::make_shared<const GithubService>(built_in_github_service());
    return g_current;
}

GithubServiceOverride::GithubServiceOverride(GithubService service) {
    auto replacement = std::make_shared<const GithubService>(std::move(service));
    std::scoped_lock lock(g_mutex);
    previous_ = g_current;
    g_current = std::move(replacement);
}

GithubServiceOverride::~GithubServiceOverride() {
    std::scoped_lock lock(g_mutex);
    g_current = std::move(previous_);
}

}  // namespace auth_logic
