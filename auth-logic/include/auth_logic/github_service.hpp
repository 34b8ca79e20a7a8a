#pragma once
// Where the GitHub sign-in and the author discovery talk to: the GitHub host name, the OAuth
// and REST origins, the no-reply e-mail domain and the OAuth client identifier. The values are
// build settings (CMake cache variables STRAVEL_GITHUB_*); tests point the origins at a server
// on loopback for the life of a GithubServiceOverride.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace auth_logic {

struct GithubService {
    std::string host;            // the web site's host: remote URLs and the accounts' host
    std::string oauth_origin;    // origin of /login/device/code and /login/oauth/access_token
    std::string api_origin;      // origin of the REST API (/user, /repos/...)
    std::string noreply_domain;  // "<id>+<login>@<domain>" commit addresses
    std::string client_id;       // the application's OAuth client identifier (not a secret)
    // Plain http to a loopback host (tests and automation only); never for the values built in.
    bool loopback_http_allowed = false;
};

// Whether a device code or a token may be sent to `url`: https only, or plain http to a
// loopback host where the service allows it. The failure says why, naming the URL.
std::expected<void, std::string> check_secure_endpoint(const GithubService& service, std::string_view url);

// The values built in.
const GithubService& built_in_github_service();
// The values in force: the built-in ones unless a test replaced them.
std::shared_ptr<const GithubService> github_service();

// Replaces the values for the life of the object (tests and automation only), allowing plain
// http to a loopback host; restores the previous ones.
class GithubServiceOverride {
public:
    explicit GithubServiceOverride(GithubService service);
    ~GithubServiceOverride();
    GithubServiceOverride(const GithubServiceOverride&) = delete;
    GithubServiceOverride& operator=(const GithubServiceOverride&) = delete;

private:
    std::shared_ptr<const GithubService> previous_;
};

}  // namespace auth_logic
