#pragma once
// Author discovery: after a repository is opened, its GitHub users (the "mentionables" of the
// remote "origin") become author profiles in authors.json, together with every signed-in GitHub
// account, and the author cache is rebuilt. Nothing waits for a run and nothing reaches the
// page; the outcome shows in the log (target "git_stravel::author_discovery", messages begin
// "[Author Discovery] "), in authors.json and in the cache.
//
// Runs of one repository never overlap: a start while one runs makes that run go once more
// when it ends. Runs of different repositories merge and save authors.json one at a time.
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/state_management/global_state.hpp"
#include "auth_logic/github_service.hpp"
#include "auth_logic/http_client.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace app::author_discovery {

inline constexpr const char* kAuthorDiscoveryLogTarget = "git_stravel::author_discovery";

struct GithubRepository {
    std::string owner;
    std::string name;
    friend bool operator==(const GithubRepository&, const GithubRepository&) = default;
};

// Owner and repository from what follows the remote prefix: the first two "/"-separated parts.
std::optional<GithubRepository> parse_github_owner_repo(std::string_view rest);
// The repository of a GitHub remote URL: "git@<host>:owner/repo(.git)" or
// "https://<host>/owner/repo(.git)"; every trailing ".git" is dropped.
std::optional<GithubRepository> github_repository_of_url(std::string_view url, const auth_logic::GithubService& service);

// The URL of the remote "origin" of the repository at exactly `path`.
std::expected<std::string, std::string> find_origin_remote_url_blocking(const std::string& path);

// The mentionable users of the repository's GitHub remote as profiles. Elements without a
// string "login" are skipped.
std::expected<shared_contracts::AuthorProfiles, std::string> fetch_github_author_profiles(
    const std::string& path, const std::optional<std::string>& token, auth_logic::HttpClient& client,
    std::stop_token cancel = {});

// The stored profiles (a later record of a login replaces an earlier one), the signed-in
// accounts of `service.host` that have no profile yet, and the fetched profiles merged in
// (new addresses appended, a missing name and an empty avatar filled). Order: first seen first.
shared_contracts::AuthorProfiles merge_author_profiles(const shared_contracts::AuthorProfiles& stored,
                                                       std::span<const shared_contracts::AuthenticatedAccount> accounts,
                                                       const shared_contracts::AuthorProfiles& fetched,
                                                       const auth_logic::GithubService& service);

// One run for the repository at `path`, on the calling thread.
void discover_authors(const std::string& path, const state_management::GlobalAppStateHandle& state,
                      std::stop_token cancel = {});

// Starts a run on a thread of its own and returns at once (what open_repository does).
void start_author_discovery(std::string path, state_management::GlobalAppStateHandle state);
// Waits until no run is left (tests and tools).
void wait_for_author_discovery();
// Cancels the running runs (their requests end at once) and waits for them.
void stop_author_discovery();

}  // namespace app::author_discovery
