// Author discovery against a stand-in GitHub REST service on 127.0.0.1, over repositories built
// with git and a temporary application folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "app/author_discovery.hpp"
#include "app/state_management/global_state.hpp"
#include "auth_logic/credential_store.hpp"
#include "shared_contracts/logging.hpp"
#include "test_support/fake_http_server.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace ad = app::author_discovery;
using test_support::CannedResponse;

namespace {

constexpr std::string_view kMarkerToken = "gho_MARKER_TOKEN_6620";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

sc::AuthorProfile profile(std::string login, std::optional<std::string> name, std::vector<std::string> emails,
                          std::string avatar = "") {
    return {"github", std::move(login), std::move(name), std::move(emails), std::move(avatar)};
}

struct Discovery {
    test_support::TempDir dir{"discovery"};
    test_support::FakeHttpServer server;
    auth_logic::GithubServiceOverride service{
        {"github.com", server.origin(), server.origin(), "users.noreply.github.com", "Iv1.testclientid0001"}};
    std::shared_ptr<auth_logic::InMemoryCredentialStore> store = std::make_shared<auth_logic::InMemoryCredentialStore>();
    sm::GlobalAppStateHandle state;
    test_support::TempRepo repo;
    test_support::ScopedLogCapture logs{{&shared_contracts::target_logger(ad::kAuthorDiscoveryLogTarget)}};

    // `prepare` sees the application folder before the services start on it.
    explicit Discovery(const std::function<void(const std::filesystem::path&)>& prepare = {}) {
        auth_logic::set_credential_store(store);
        std::filesystem::create_directories(dir.path() / "app");
        if (prepare) prepare(dir.path() / "app");
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        auto [tx, rx] = sm::make_state_signal_channel();
        state = sm::make_global_app_state(std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx)));
        repo.commit_file("a.txt", "a\n", "first");
    }
    ~Discovery() {
        ad::wait_for_author_discovery();
        state->repository_manager->shutdown_all();
        auth_logic::set_credential_store(nullptr);
    }
    void origin(const std::string& url) { repo.git({"remote", "add", "origin", url}); }
    void sign_in(std::string login = "octo") {
        auto settings = state->services->persistence->load_settings();
        settings.authenticated_accounts.push_back({"github.com", login});
        ASSERT_TRUE(state->services->persistence->save_settings(settings));
        ASSERT_TRUE(store->store("github.com:" + login, std::string(kMarkerToken)));
    }
    sc::AuthorProfiles stored() const { return state->services->persistence->load_author_profiles(); }
    std::filesystem::path authors_path() const { return state->services->persistence->config_dir() / "authors.json"; }
    void run() { ad::discover_authors(repo.path().string(), state); }
};

}  // namespace

TEST(AuthorDiscovery, RepositoryOfARemoteUrl) {
    const auth_logic::GithubService github{"github.com", "", "", "users.noreply.github.com", ""};
    struct Case {
        std::string url;
        std::optional<ad::GithubRepository> expected;
    } cases[] = {
        {"git@github.com:owner/repo.git", ad::GithubRepository{"owner", "repo"}},
        {"https://github.com/owner/repo", ad::GithubRepository{"owner", "repo"}},
        {"https://github.com/owner/repo/", ad::GithubRepository{"owner", "repo"}},
        {"https://github.com/owner/repo.git/", ad::GithubRepository{"owner", "repo.git"}},
        {"https://github.com/owner/repo.git.git", ad::GithubRepository{"owner", "repo"}},
        {"https://github.com/owner/repo/extra/parts", ad::GithubRepository{"owner", "repo"}},
        {"https://github.com//", ad::GithubRepository{"", ""}},
        {"https://GITHUB.COM/owner/repo", std::nullopt},
        {"ssh://git@github.com/owner/repo.git", std::nullopt},
        {"http://github.com/owner/repo", std::nullopt},
        {"https://user@github.com/owner/repo", std::nullopt},
        {"https://github.com/owner", std::nullopt},
        {"https://gitlab.com/owner/repo", std::nullopt},
        {"git@github.company.example:owner/repo", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ad::github_repository_of_url(c.url, github), c.expected) << c.url;
}

TEST(AuthorDiscovery, MergeRules) {
    const auth_logic::GithubService github{"github.com", "", "", "users.noreply.github.com", ""};
    const sc::AuthorProfiles stored = {
        profile("alice", std::nullopt, {"alice@work.example"}),
        profile("bob", "Bob Old", {"bob@old.example"}, "https://avatars/bob-old"),
        profile("bob", "Bob", {"bob@home.example"}),  // the later record of a login wins
        profile("octo", std::nullopt, {"octo@x.example"}),
    };
    const std::vector<sc::AuthenticatedAccount> accounts = {
        {"github.com", "octo"},        // has a profile: untouched
        {"github.com", "newcomer"},    // injected
        {"gitlab.example", "other"},   // another host: ignored
    };
    const sc::AuthorProfiles fetched = {
        profile("alice", "Alice A", {"alice@users.noreply.github.com"}, "https://avatars/alice"),
        profile("bob", "Robert", {"bob@home.example", "bob@users.noreply.github.com"}, "https://avatars/bob"),
        profile("newcomer", "Someone Else", {"newcomer@users.noreply.github.com"}, "https://avatars/new"),
        profile("carol", std::nullopt, {"carol@users.noreply.github.com"}, ""),
    };
    const auto merged = ad::merge_author_profiles(stored, accounts, fetched, github);
    EXPECT_EQ(merged, (sc::AuthorProfiles{
                          profile("alice", "Alice A", {"alice@work.example", "alice@users.noreply.github.com"},
                                  "https://avatars/alice"),
                          profile("bob", "Bob", {"bob@home.example", "bob@users.noreply.github.com"}, "https://avatars/bob"),
                          profile("octo", std::nullopt, {"octo@x.example"}),
                          profile("newcomer", "newcomer", {"newcomer@users.noreply.github.com"}, "https://avatars/new"),
                          profile("carol", std::nullopt, {"carol@users.noreply.github.com"}),
                      }));
}

// A run: one request with the token to the percent-encoded mentionables path, users without a
// login skipped, the signed-in account injected, authors.json saved without the token and the
// author cache rebuilt from it.
TEST(AuthorDiscovery, RunFetchesMergesSavesAndReloads) {
    Discovery d;
    d.origin("git@github.com:own?er/re po#1.git");
    d.sign_in("octo");
    ASSERT_TRUE(d.state->services->persistence->save_author_profiles({profile("kept", "Kept", {"kept@x.example"})}));
    d.server.push(CannedResponse::json(R"([
        {"login": "alice", "name": "Alice A", "avatar_url": "https://avatars/alice"},
        {"name": "no login at all"},
        5,
        {"login": "bob", "name": "null", "avatar_url": null},
        {"login": "carol", "name": ""},
        {"login": "dan", "name": "   "}
    ])"));
    d.run();

    const auto requests = d.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/repos/own%3Fer/re%20po%231/mentionables/users");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kMarkerToken));
    EXPECT_EQ(requests[0].header("User-Agent"), "Tandrel-App/1.0");
    EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github.jerry-maguire-preview");

    const std::string noreply = "@users.noreply.github.com";
    EXPECT_EQ(d.stored(), (sc::AuthorProfiles{
                              profile("kept", "Kept", {"kept@x.example"}),
                              profile("octo", "octo", {"octo" + noreply}),
                              profile("alice", "Alice A", {"alice" + noreply}, "https://avatars/alice"),
                              profile("bob", std::nullopt, {"bob" + noreply}),
                              profile("carol", std::nullopt, {"carol" + noreply}),
                              profile("dan", "   ", {"dan" + noreply}),
                          }));
    EXPECT_EQ(read_file(d.authors_path()).find(kMarkerToken), std::string::npos);
    const auto& cache = *d.state->services->author_cache;
    EXPECT_EQ(cache.profile_key_for_email("12345+Alice@users.noreply.github.com"), "github:alice");
    EXPECT_EQ(cache.profile_key_for_email("kept@x.example"), "github:kept");
    EXPECT_EQ(d.logs.count("warning [Author Discovery] Skipping a mentionable user without a 'login' field"), 2u);
    EXPECT_EQ(d.logs.count("info [Author Discovery] Retrieved 6 mentionables from GitHub"), 1u);
    EXPECT_EQ(d.logs.count("info [Author Discovery] Successfully saved 6 author profiles"), 1u);
    EXPECT_EQ(d.logs.count("info [Author Discovery] Background author discovery task completed"), 1u);
    for (const auto& line : d.logs.lines()) EXPECT_EQ(line.find(kMarkerToken), std::string::npos) << line;
}

// Without a token, for a remote elsewhere, or when the service refuses, nothing is fetched, and
// the stored profiles are still saved with the signed-in accounts and the cache rebuilt.
TEST(AuthorDiscovery, FailedFetchesStillSaveAndReload) {
    struct Case {
        std::string origin;
        bool token;
        std::optional<CannedResponse> answer;
        std::string warning;
    } cases[] = {
        {"https://github.com/o/r.git", false, std::nullopt,
         "No authentication token available - cannot fetch contributors"},
        {"https://user:secret@gitlab.example/o/r.git", true, std::nullopt,
         "Could not parse GitHub owner/repo from URL: https://***@gitlab.example/o/r.git"},
        {"", true, std::nullopt, "Failed to find 'origin' remote: "},
        {"https://github.com/o/r.git", true, CannedResponse::json(R"({"message":"Not Found"})", 404),
         R"(GitHub API returned error 404 Not Found: {"message":"Not Found"})"},
        {"https://github.com/o/r.git", true, CannedResponse::json(R"({"not": "a list"})"),
         "Failed to parse GitHub API response: expected a JSON array"},
    };
    for (const auto& c : cases) {
        Discovery d;
        if (!c.origin.empty()) d.origin(c.origin);
        if (c.token) {
            d.sign_in("octo");
        } else {
            auto settings = d.state->services->persistence->load_settings();
            settings.authenticated_accounts.push_back({"github.com", "octo"});
            ASSERT_TRUE(d.state->services->persistence->save_settings(settings));
        }
        if (c.answer) d.server.push(*c.answer);
        d.run();
        EXPECT_EQ(d.server.requests().size(), c.answer ? 1u : 0u) << c.origin;
        EXPECT_EQ(d.logs.count("warning [Author Discovery] Failed to fetch author profiles: " + c.warning), 1u)
            << c.warning << "\n" << testing::PrintToString(d.logs.lines());
        EXPECT_EQ(d.stored(), (sc::AuthorProfiles{profile("octo", "octo", {"octo@users.noreply.github.com"})}));
        EXPECT_EQ(d.state->services->author_cache->profile_key_for_name("OCTO "), "github:octo");
        for (const auto& line : d.logs.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

// Starts while a run of the same repository is in progress make it run once more, never
// alongside it.
TEST(AuthorDiscovery, AtMostOneRunPerRepositoryAtATime) {
    Discovery d;
    d.origin("https://github.com/o/r.git");
    d.sign_in("octo");
    d.server.push(CannedResponse::hanging());
    d.server.push(CannedResponse::json(R"([{"login": "alice"}])"));
    ad::start_author_discovery(d.repo.path().string(), d.state);
    ASSERT_TRUE(d.server.wait_for_requests(1));
    ad::start_author_discovery(d.repo.path().string(), d.state);
    ad::start_author_discovery(d.repo.path().string(), d.state);
    d.server.release_hanging();
    ad::wait_for_author_discovery();
    EXPECT_EQ(d.server.requests().size(), 2u);
    EXPECT_EQ(d.logs.count("info [Author Discovery] Background author discovery task completed"), 2u);
    const auto stored = d.stored();
    EXPECT_TRUE(std::ranges::any_of(stored, [](const auto& p) { return p.login == "alice"; }));
}

// Stopping ends a run whose request hangs, and the stopped run writes nothing.
TEST(AuthorDiscovery, StopEndsAHangingRun) {
    Discovery d;
    d.origin("https://github.com/o/r.git");
    d.sign_in("octo");
    d.server.push(CannedResponse::hanging());
    ad::start_author_discovery(d.repo.path().string(), d.state);
    ASSERT_TRUE(d.server.wait_for_requests(1));
    ad::stop_author_discovery();
    EXPECT_EQ(d.logs.count("warning [Author Discovery] Failed to fetch author profiles: GitHub API request failed: request cancelled"), 1u);
    EXPECT_FALSE(std::filesystem::exists(d.authors_path()));
}

// A run whose merge changes nothing (nothing fetched, no account to add) leaves authors.json as
// it is: the file is not rewritten, and the exit never waits for such a rewrite.
TEST(AuthorDiscovery, ARunThatChangesNothingDoesNotRewriteTheFile) {
    Discovery d;
    ASSERT_TRUE(d.state->services->persistence->save_author_profiles({profile("kept", "Kept", {"kept@x.example"})}));
    struct stat before {};
    ASSERT_EQ(::stat(d.authors_path().c_str(), &before), 0);
    d.run();  // no origin: nothing is fetched
    struct stat after {};
    ASSERT_EQ(::stat(d.authors_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "authors.json was rewritten";
    EXPECT_EQ(d.logs.count("info [Author Discovery] Author profiles unchanged; nothing to save"), 1u);
    EXPECT_EQ(d.logs.count("info [Author Discovery] Successfully saved 1 author profiles"), 0u);
    EXPECT_EQ(d.stored(), (sc::AuthorProfiles{profile("kept", "Kept", {"kept@x.example"})}));
}

// An authors.json of 130 MB (valid, generated): the start sets it aside, so the run that follows
// an open neither reads nor rewrites it, and the exit waits for no whole-file rewrite, whether it
// comes while the run merges (after the fetch) or while its request is out (the run then saves
// nothing: no authors.json at all, which is no rewrite either). The exit's time is printed for
// the log; the bound is only a hang guard.
TEST(AuthorDiscovery, ExitWaitsForNoRewriteOfALargeAuthorsFile) {
    constexpr std::size_t kSize = 130u * 1024 * 1024;
    for (const bool during_fetch : {false, true}) {
        SCOPED_TRACE(during_fetch ? "the exit during the fetch" : "the exit after the fetch");
        std::size_t written = 0;
        Discovery d([&](const std::filesystem::path& folder) {
            std::ofstream out(folder / "authors.json", std::ios::binary);
            out << "[";
            for (int i = 0; written < kSize; ++i) {
                const std::string entry = fmt::format(
                    R"({}{{"provider":"github","login":"user{}","name":"User {}","emails":["user{}@example.com"],"avatar_url":""}})",
                    i == 0 ? "" : ",", i, i, i);
                out << entry;
                written += entry.size();
            }
            out << "]";
            written += 2;
        });
        d.origin("https://github.com/o/r.git");
        d.sign_in("octo");
        d.server.push(during_fetch ? CannedResponse::hanging() : CannedResponse::json(R"([{"login": "alice"}])"));
        ad::start_author_discovery(d.repo.path().string(), d.state);
        if (during_fetch) {
            ASSERT_TRUE(d.server.wait_for_requests(1));
        } else {
            ASSERT_TRUE(test_support::eventually(
                [&] { return d.logs.count("info [Author Discovery] Retrieved 1 profiles from GitHub API") == 1; }));
        }
        const auto exit_started = std::chrono::steady_clock::now();
        auto stopped = std::async(std::launch::async, [] { ad::stop_author_discovery(); });
        ASSERT_EQ(stopped.wait_for(test_support::kHangGuard), std::future_status::ready);
        std::printf("exit %s the fetch took %lld ms\n", during_fetch ? "during" : "after",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - exit_started)
                                               .count()));
        std::size_t kept = 0;
        for (const auto& e : std::filesystem::directory_iterator(d.authors_path().parent_path()))
            if (e.path().filename().string().starts_with("authors.json.corrupt-")) kept = std::filesystem::file_size(e.path());
        EXPECT_EQ(kept, written) << "the large file was not set aside whole";
        // A missing authors.json is no rewrite; its size must not be read as the error value.
        std::error_code ec;
        const auto size = std::filesystem::file_size(d.authors_path(), ec);
        if (ec) {
            EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
        } else {
            EXPECT_LT(size, app::persistence::kMaxStateFileSize) << "authors.json was rewritten whole";
        }
        if (during_fetch) {
            EXPECT_TRUE(ec) << "a run stopped during its fetch saved";
        }
    }
}
