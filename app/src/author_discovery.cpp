/*
 * Collects the profiles of people connected with a repository's GitHub `origin` and merges them
 * into the stored author profiles. Each requested path gets a background thread, and a request for
 * a path already being worked on is folded into one further run. A run reads the accounts and
 * token, asks the API for the mentionable users, then merges stored, account and fetched profiles
 * under one process-wide mutex. The author cache is reloaded only after a save that changed
 * something. Waiting and stopping work on the same shared set of runs, and a stop request reaches
 * both the HTTP call and the save.
 */
#include "app/author_discovery.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <git2.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/logging.hpp"
#include "auth_logic/account_credentials.hpp"
#include "auth_logic/auth_service.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::author_discovery {
namespace sc = shared_contracts;
namespace json = boost::json;

namespace {

spdlog::logger& log() { return target_logger(kAuthorDiscoveryLogTarget); }

constexpr std::string_view kProvider = "github";
constexpr std::string_view kMentionablesAccept = "application/vnd.github.jerry-maguire-preview";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The `unsigned char` parameter matters: `std::tolower` is undefined for negative values,
    // which a plain `char` can hold for bytes above 127.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string git_error_text() {
    // libgit2 keeps the last error per thread, so this has to be called on the failing thread
    // before another libgit2 call replaces it.
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown error";
}

// The profile of one mentionable user; none without a string "login".
std::optional<sc::AuthorProfile> profile_of(const json::value& element, const auth_logic::GithubService& service) {
    // `if_object` gives a null pointer for anything but an object, so a number or a null in the
    // array ends as `nullopt` instead of throwing.
    const auto* object = element.if_object();
    const auto* login = object ? object->if_contains("login") : nullptr;
    if (!login || !login->is_string()) return std::nullopt;
    sc::AuthorProfile profile;
    profile.provider = kProvider;
    profile.login = std::string(login->as_string());
    if (const auto* name = object->if_contains("name"); name && name->is_string()) {
        const std::string_view text = name->as_string();
        // An empty name and the literal text "null" both leave `name` unset, which lets a later
        // merge fill it in.
        if (!text.empty() && text != "null") profile.name = std::string(text);
    }
    // The address is built from the login, not read from the response: login `octo` gives `octo@`
    // followed by the service's no-reply domain.
    profile.emails = {profile.login + "@" + service.noreply_domain};
    if (const auto* avatar = object->if_contains("avatar_url"); avatar && avatar->is_string())
        profile.avatar_url = std::string(avatar->as_string());
    return profile;
}

// ---- the runs -------------------------------------------------------------------------------

// authors.json is loaded, merged, saved and reloaded by one run at a time.
std::mutex g_merge_mutex;

// Keeps at most one run going per path, while different paths run side by side. A thread is
// recorded in `threads_` until a later `start` or `wait_idle` joins it, or `stop` takes the whole
// list.
class Runs {
public:
    void start(std::string path, state_management::GlobalAppStateHandle state) {
        std::scoped_lock lock(mutex_);
        // Reaping here keeps finished threads from piling up when nobody calls `wait_idle`.
        join_finished();
        auto& entry = by_path_[path];
        if (entry.running) {
            // A flag, not a counter: three requests during one run cause a single extra run, which
            // uses the state handle of the call that started the thread.
            entry.again = true;
            log().info("[Author Discovery] A run for {} is in progress; it will run once more when it ends",
                       sc::quote_debug(path));
            return;
        }
        entry.running = true;
        auto done = std::make_shared<bool>(false);
        threads_.push_back(Thread{done, std::jthread([this, path, state = std::move(state), done](std::stop_token stop) {
                                      run_until_settled(path, state, stop);
                                      // `done` is set and the waiters are woken under the lock,
                                      // after `running` was cleared, so a woken `wait_idle` finds
                                      // this thread ready to join.
                                      std::scoped_lock lock(mutex_);
                                      *done = true;
                                      idle_.notify_all();
                                  })});
    }

    // Blocks until no path is running. `running` stays true between a run and its repeat, so a
    // pending repeat is waited for as well; with no runs at all it returns at once.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] {
            return std::ranges::all_of(by_path_, [](const auto& e) { return !e.second.running; });
        });
        join_finished();
    }

    void stop() {
        std::list<Thread> threads;
        {
            std::scoped_lock lock(mutex_);
            // The list is moved out so that the joins happen without `mutex_`. A finishing run
            // needs that mutex to clear its entry, and joining while holding it would deadlock.
            threads.swap(threads_);
        }
        // All threads are asked to stop before the first join, so they wind down together instead
        // of one after another.
        for (auto& t : threads) t.thread.request_stop();
        threads.clear();  // joins
    }

    ~Runs() { stop(); }

private:
    // `again` is set only while `running` is true, and both are cleared together when the thread
    // settles.
    struct Entry {
        bool running = false;
        bool again = false;
    };
    struct Thread {
        // Shared by the list entry and the thread's own function; read and written under `mutex_`.
        std::shared_ptr<bool> done;
        std::jthread thread;
    };

    // Repeats the discovery until nobody asked for another run in the meantime. The check of
    // `again` and the clearing of `running` share one lock, so a concurrent `start` either gets
    // its repeat here or finds the path idle and starts a new thread.
    void run_until_settled(const std::string& path, const state_management::GlobalAppStateHandle& state,
                           std::stop_token stop) {
        for (;;) {
            discover_authors(path, state, stop);
            std::scoped_lock lock(mutex_);
            auto& entry = by_path_[path];
            // A stop request outweighs a pending repeat, which is then dropped.
            if (!entry.again || stop.stop_requested()) {
                entry.running = false;
                entry.again = false;
                return;
            }
            entry.again = false;
        }
    }

    // Under mutex_.
    void join_finished() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            // A thread sets `done` as its last work under `mutex_`, so once the flag is seen here
            // the thread no longer needs the lock, and joining it while holding the lock cannot
            // deadlock.
            if (*it->done) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Guards `by_path_`, `threads_` and the `done` flags. It is not held during a discovery, so
    // network time does not block `start`.
    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::string, Entry> by_path_;
    std::list<Thread> threads_;
};

// The single instance is built on first use; its destructor stops and joins whatever still runs at
// process exit.
Runs& runs() {
    // The loggers are made first so that they outlive the runs joined at exit.
    [[maybe_unused]] static spdlog::logger& logger = log();
    static Runs instance;
    return instance;
}

}  // namespace

// ---- the repository of a remote URL ---------------------------------------------------------

std::optional<GithubRepository> parse_github_owner_repo(std::string_view rest) {
    // Takes the first two segments and drops the rest: `octo/tool/issues` gives owner `octo` and
    // name `tool`. Text without a slash gives `nullopt`.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view owner = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    if (const auto next = name.find('/'); next != std::string_view::npos) name = name.substr(0, next);
    return GithubRepository{std::string(owner), std::string(name)};
}

std::optional<GithubRepository> github_repository_of_url(std::string_view url, const auth_logic::GithubService& service) {
    // Only a first filter, since the host may stand anywhere in the text; one of the two prefixes
    // below must still match.
    if (lower_ascii(url).find(service.host) == std::string::npos) return std::nullopt;
    while (url.ends_with(".git")) url.remove_suffix(4);
    const std::string ssh_prefix = "git@" + service.host + ":";
    const std::string https_prefix = "https://" + service.host + "/";
    // With the suffix already gone, `git@<host>:octo/tool.git` reaches the parser as `octo/tool`.
    if (url.starts_with(ssh_prefix)) return parse_github_owner_repo(url.substr(ssh_prefix.size()));
    if (url.starts_with(https_prefix)) return parse_github_owner_repo(url.substr(https_prefix.size()));
    return std::nullopt;
}

std::expected<std::string, std::string> find_origin_remote_url_blocking(const std::string& path) {
    // The process-wide start, so that the configuration is found where git finds it.
    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    if (git_logic::objects::open_repository_with_readers(&raw, path.c_str()) < 0)
        return std::unexpected("Failed to open repository: " + git_error_text());
    // Takes over the raw handle, so every return below frees the repository.
    const git_logic::repository::RepositoryHandle repo(raw);
    // Read directly, as git reads it (the first url, insteadOf applied): libgit2's remote lookup
    // keeps memory on every call, and this runs on every open.
    const auto config = git_logic::remotes::read_remote_config(*raw);
    const auto* origin = config.remote("origin");
    if (!origin) return std::unexpected(std::string("Failed to find 'origin' remote: remote 'origin' does not exist"));
    const auto url = git_logic::remotes::fetch_url(config, *origin);
    // Text that is not valid UTF-8 is refused here, before it can reach the log lines or the
    // request URL.
    if (!url || !sc::is_valid_utf8(*url)) return std::unexpected(std::string("Remote URL is invalid"));
    return *url;
}

// ---- the fetch ------------------------------------------------------------------------------

std::expected<sc::AuthorProfiles, std::string> fetch_github_author_profiles(const std::string& path,
                                                                            const std::optional<std::string>& token,
                                                                            auth_logic::HttpClient& client,
                                                                            std::stop_token cancel) {
    const auto service = auth_logic::github_service();
    log().info("[Author Discovery] Starting GitHub API author discovery");
    // The remote is resolved before the token is looked at, so a repository without a GitHub
    // `origin` reports that reason even when nobody is signed in.
    auto url = find_origin_remote_url_blocking(path);
    if (!url) return std::unexpected(url.error());
    // The URL as git keeps it may carry a user name and password: never log those.
    const std::string shown_url = auth_logic::redact_url_userinfo(*url);
    log().info("[Author Discovery] Remote URL: {}", shown_url);
    const auto repository = github_repository_of_url(*url, *service);
    if (!repository) return std::unexpected("Could not parse GitHub owner/repo from URL: " + shown_url);
    log().info("[Author Discovery] Parsed GitHub repo: {}/{}", repository->owner, repository->name);
    // A missing token ends the fetch before any request is made.
    if (!token) return std::unexpected(std::string("No authentication token available - cannot fetch contributors"));

    // Owner and name come from the repository's configuration; encoding each as one segment keeps
    // special characters in them from changing the shape of the API path.
    const std::string request_url = fmt::format("{}/repos/{}/{}/mentionables/users", service->api_origin,
                                                auth_logic::percent_encode_segment(repository->owner),
                                                auth_logic::percent_encode_segment(repository->name));
    // Has to come before the request is built and sent, because the request carries the bearer
    // token.
    if (auto secure = auth_logic::check_secure_endpoint(*service, request_url); !secure)
        return std::unexpected(secure.error());
    log().info("[Author Discovery] Fetching mentionables from: {}", request_url);
    const auth_logic::HttpRequest request{"GET",
                                          request_url,
                                          {{"Authorization", "Bearer " + *token, true},
                                           {"User-Agent", auth_logic::kGithubUserAgent},
                                           {"Accept", std::string(kMentionablesAccept)}},
                                          std::nullopt};
    // The stop token goes along with the request, so that a stop can reach a run during its
    // network call.
    auto response = client.send(request, cancel);
    if (!response) return std::unexpected("GitHub API request failed: " + response.error().message);
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("GitHub API returned error {}: {}", auth_logic::http_status_text(response->status),
                                           response->body));
    boost::system::error_code ec;
    // With the error code overload, malformed JSON is reported through `ec` and becomes an error
    // result instead of an exception.
    auto parsed = json::parse(response->body, ec);
    if (ec) return std::unexpected("Failed to parse GitHub API response: " + ec.message());
    if (!parsed.is_array()) return std::unexpected(std::string("Failed to parse GitHub API response: expected a JSON array"));
    const auto& elements = parsed.as_array();
    log().info("[Author Discovery] Retrieved {} mentionables from GitHub", elements.size());
    sc::AuthorProfiles profiles;
    for (const auto& element : elements) {
        // One unusable element is skipped without losing the others, so the result may be shorter
        // than the array.
        if (auto profile = profile_of(element, *service)) {
            profiles.push_back(std::move(*profile));
        } else {
            log().warn("[Author Discovery] Skipping a mentionable user without a 'login' field");
        }
    }
    log().info("[Author Discovery] Successfully created {} author profiles from API", profiles.size());
    return profiles;
}

// ---- the merge ------------------------------------------------------------------------------

sc::AuthorProfiles merge_author_profiles(const sc::AuthorProfiles& stored, std::span<const sc::AuthenticatedAccount> accounts,
                                         const sc::AuthorProfiles& fetched, const auth_logic::GithubService& service) {
    // Stored profiles come first in their order, then accounts not yet known, then new fetched
    // logins. Stable order matters because the caller compares the result with the stored list to
    // decide whether to save.
    sc::AuthorProfiles merged;
    // Maps a login to its position in `merged`; positions stay right when the vector grows, where
    // pointers would not.
    std::unordered_map<std::string, std::size_t> index;
    const auto put = [&](sc::AuthorProfile profile) {
        if (auto it = index.find(profile.login); it != index.end()) {
            merged[it->second] = std::move(profile);
        } else {
            // The login is copied into the index before the profile is moved from on the next
            // line.
            index.emplace(profile.login, merged.size());
            merged.push_back(std::move(profile));
        }
    };
    for (const auto& profile : stored) put(profile);
    for (const auto& account : accounts) {
        // Accounts of other hosts are left out, and a login already stored keeps its profile
        // untouched.
        if (account.host != service.host || index.contains(account.username)) continue;
        // The username stands in for the name, so a fetched name will not replace it; the empty
        // avatar can still be filled by the fetched one.
        put(sc::AuthorProfile{std::string(kProvider), account.username, account.username,
                              {account.username + "@" + service.noreply_domain}, ""});
        log().info("[Author Discovery] Injected authenticated user profile: {}", account.username);
    }
    for (const auto& profile : fetched) {
        auto it = index.find(profile.login);
        if (it == index.end()) {
            put(profile);
            continue;
        }
        // Fetched data only fills gaps. A stored entry with email `x`, no name and avatar `u1`,
        // meeting a fetched one with emails `x` and `y`, name `Ann` and avatar `u2`, ends with `x`
        // and `y`, `Ann` and `u1`.
        auto& entry = merged[it->second];
        for (const auto& email : profile.emails) {
            if (std::ranges::find(entry.emails, email) == entry.emails.end()) entry.emails.push_back(email);
        }
        if (!entry.name && profile.name) entry.name = profile.name;
        if (entry.avatar_url.empty() && !profile.avatar_url.empty()) entry.avatar_url = profile.avatar_url;
    }
    return merged;
}

// ---- one run --------------------------------------------------------------------------------

void discover_authors(const std::string& path, const state_management::GlobalAppStateHandle& state, std::stop_token cancel) {
    // One complete run for a path, on the calling thread. A missing token or a failed fetch is
    // logged and does not end it: `fetched` stays empty and the signed-in accounts are still
    // merged.
    const auto service = auth_logic::github_service();
    const auto& persistence = state->services->persistence;
    log().info("[Author Discovery] Starting background author discovery task for {}", sc::quote_debug(path));
    const auto accounts = persistence->load_settings().authenticated_accounts;

    std::optional<std::string> token;
    // Three outcomes: the lookup failed, a credential was found, or there is none. Only the second
    // sets `token`.
    if (auto credential = auth_logic::get_stored_credential(service->host, accounts); !credential) {
        log().warn("[Author Discovery] Error retrieving authentication token: {}", credential.error().debug());
    } else if (*credential) {
        log().info("[Author Discovery] Found authentication token for GitHub");
        token = std::move((*credential)->token);
    } else {
        log().warn("[Author Discovery] No authentication token found for GitHub - discovery will be limited");
    }

    sc::AuthorProfiles fetched;
    {
        auth_logic::CurlHttpClient client;
        if (auto profiles = fetch_github_author_profiles(path, token, client, cancel)) {
            log().info("[Author Discovery] Retrieved {} profiles from GitHub API", profiles->size());
            fetched = std::move(*profiles);
        } else {
            log().warn("[Author Discovery] Failed to fetch author profiles: {}", profiles.error());
        }
    }

    // Stopped (the application is exiting): nothing more is written.
    if (cancel.stop_requested()) return;

    // Taken after the network work, so a slow request for one path does not hold up the merge of
    // another. It is held to the end, which keeps the cache reload paired with this run's save.
    std::scoped_lock merge(g_merge_mutex);
    std::size_t saved_profiles = 0;
    bool changed = false;
    bool stopped = false;
    // The merge runs inside the update on the profiles handed to it, not on a copy read before the
    // fetch, so what another run saved meanwhile is kept.
    auto saved = persistence->update_author_profiles([&](sc::AuthorProfiles& profiles) {
        // The file is rewritten only when the merge changed it, and not once the exit began: the
        // exit waits for no rewrite.
        if (cancel.stop_requested()) return !(stopped = true);
        sc::AuthorProfiles merged = merge_author_profiles(profiles, accounts, fetched, *service);
        // Compared before `merged` is moved into `profiles`; afterwards there would be nothing
        // left to compare.
        changed = merged != profiles;
        saved_profiles = merged.size();
        profiles = std::move(merged);
        return changed;
    });
    // Tested before `changed`, which is also false after a stop; otherwise an interrupted run
    // would be logged as unchanged and completed.
    if (saved && stopped) return;
    if (saved && !changed) {
        log().info("[Author Discovery] Author profiles unchanged; nothing to save");
        log().info("[Author Discovery] Background author discovery task completed");
        return;
    }
    // After a failed save the cache is left as it was, without a reload.
    if (!saved) {
        log().error("[Author Discovery] Failed to save author profiles: {}",
                    sc::BackendError::generic(saved.error()).debug());
        return;
    }
    log().info("[Author Discovery] Successfully saved {} author profiles", saved_profiles);
    state->services->reload_author_cache();
    log().info("[Author Discovery] Successfully reloaded AuthorCache");
    log().info("[Author Discovery] Background author discovery task completed");
}

// Returns without waiting for the discovery; results show up in the stored profiles and the author
// cache, and failures in the log.
void start_author_discovery(std::string path, state_management::GlobalAppStateHandle state) {
    runs().start(std::move(path), std::move(state));
}

void wait_for_author_discovery() { runs().wait_idle(); }

// Returns once the threads taken from the list have ended; runs cut short this way may have saved
// nothing.
void stop_author_discovery() { runs().stop(); }

}  // namespace app::author_discovery
