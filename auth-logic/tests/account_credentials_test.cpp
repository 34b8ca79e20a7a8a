#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "auth_logic/account_credentials.hpp"
#include "auth_logic/credential_store.hpp"
#include "shared_contracts/logging.hpp"

using namespace auth_logic;

namespace {

// The process-wide store replaced by an in-memory one for the test's life.
struct MemoryStoreScope {
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    MemoryStoreScope() {
        git_libgit2_init();
        set_credential_store(store);
    }
    ~MemoryStoreScope() {
        set_credential_store(nullptr);
        git_libgit2_shutdown();
    }
};

std::string userpass_user(const GitCredentialPtr& c) {
    EXPECT_EQ(c->credtype, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    return reinterpret_cast<git_credential_userpass_plaintext*>(c.get())->username;
}
std::string userpass_password(const GitCredentialPtr& c) {
    return reinterpret_cast<git_credential_userpass_plaintext*>(c.get())->password;
}

}  // namespace

TEST(CredentialComponent, AcceptsPlainHostAndUserNamesOnly) {
    const std::string max(255, 'a');
    const std::string too_long(256, 'a');
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"github.com", true}, {"octo-cat", true}, {"a.b-c", true}, {max, true},     {too_long, false},
        {"", false},          {"-octo", false},   {"octo.", false}, {"a:b", false}, {"a_b", false},
        {"a b", false},       {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        auto r = validate_credential_component(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << "'" << c.text << "'";
        if (r) {
            EXPECT_EQ(*r, c.text);
        }
    }
}

TEST(StoredCredentials, StoreReplaceRemoveAndValidation) {
    MemoryStoreScope scope;
    ASSERT_TRUE(store_credential("github.com", "octo", "t1"));
    ASSERT_TRUE(store_credential("github.com", "octo", "t2"));
    const std::vector<AuthenticatedAccount> accounts{{"github.com", "octo"}};
    auto got = get_stored_credential("github.com", accounts);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->token, "t2");
    EXPECT_EQ((*got)->username, "octo");

    EXPECT_EQ(store_credential("github.com", "bad:name", "t").error().kind(), AuthError::Kind::InvalidState);
    EXPECT_EQ(remove_stored_credential("-host", "octo").error().display(), "Invalid authentication state");
    EXPECT_EQ(scope.store->load("github.com:bad:name").value(), std::nullopt);

    ASSERT_TRUE(remove_stored_credential("github.com", "octo"));
    ASSERT_TRUE(remove_stored_credential("github.com", "octo"));  // already gone: still success
    EXPECT_EQ(get_stored_credential("github.com", accounts).value(), std::nullopt);

    scope.store->fail_with("no keyring");
    EXPECT_EQ(store_credential("github.com", "octo", "t").error().display(),
              "Keyring/credential storage error: no keyring");
    EXPECT_EQ(get_stored_credential("github.com", accounts).error().kind(), AuthError::Kind::Keyring);
}

TEST(StoredCredentials, FirstAccountOfAHostDecidesEvenWithoutItsEntry) {
    MemoryStoreScope scope;
    ASSERT_TRUE(store_credential("github.com", "second", "t2"));
    const std::vector<AuthenticatedAccount> accounts{{"github.com", "first"}, {"github.com", "second"}};
    EXPECT_EQ(get_stored_credential("github.com", accounts).value(), std::nullopt);
    // A user name edited to hold a colon is still looked up.
    ASSERT_TRUE(scope.store->store("example.org:we:ird", "t3"));
    const std::vector<AuthenticatedAccount> odd{{"example.org", "we:ird"}};
    EXPECT_EQ(get_stored_credential("example.org", odd).value()->token, "t3");
}

TEST(RemoteUrls, ParsesSchemesAndTheShortSshForm) {
    struct Case {
        std::string url;
        std::string scheme, user, host, port, path;
        bool short_form;
    } cases[] = {
        {"https://GitHub.COM:8443/o/r.git", "https", "", "github.com", "8443", "/o/r.git", false},
        {"https://me:pw@github.com/o/r.git", "https", "me", "github.com", "", "/o/r.git", false},
        {"ssh://git@Example.org:2222/o/r.git", "ssh", "git", "Example.org", "2222", "/o/r.git", false},
        {"git@github.com:owner/repo.git", "ssh", "git", "github.com", "", "/owner/repo.git", true},
        {"host.example:repo.git", "ssh", "", "host.example", "", "/repo.git", true},
        {"[git@127.0.0.1:2222]:srv/r.git", "ssh", "git", "127.0.0.1", "2222", "/srv/r.git", true},
        {"git://example.org/r.git", "git", "", "example.org", "", "/r.git", false},
        {"http://[::1]:8080/r", "http", "", "[::1]", "8080", "/r", false},
    };
    for (const auto& c : cases) {
        auto u = parse_remote_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->scheme, c.scheme) << c.url;
        EXPECT_EQ(u->user, c.user) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        EXPECT_EQ(u->short_ssh_form, c.short_form) << c.url;
    }
    for (const char* local : {"./a:b", "/srv/repo.git", "relative/dir:x", ""})
        EXPECT_FALSE(parse_remote_url(local)) << local;
    EXPECT_TRUE(parse_remote_url("file:///srv/repo.git")->host.empty());
}

TEST(RemoteUrls, RedactsUserInfo) {
    EXPECT_EQ(redact_url_userinfo("https://user:ghp_SECRET@github.com/o/r.git"), "https://***@github.com/o/r.git");
    EXPECT_EQ(redact_url_userinfo("https://ghp_SECRET@github.com"), "https://***@github.com");
    EXPECT_EQ(redact_url_userinfo("https://github.com/o/r@x.git"), "https://github.com/o/r@x.git");
    EXPECT_EQ(redact_url_userinfo("ssh://git@host:22/r"), "ssh://***@host:22/r");
    EXPECT_EQ(redact_url_userinfo("git@github.com:o/r.git"), "git@github.com:o/r.git");
    EXPECT_EQ(redact_url_userinfo("/srv/repo.git"), "/srv/repo.git");
    EXPECT_EQ(redact_url_userinfo("failed to connect to 'https://u:tok@h/r' then http://x@y/z"),
              "failed to connect to 'https://***@h/r' then http://***@y/z");
}

TEST(GitCredentials, HandsTheAccountTokenToHttpsOnly) {
    MemoryStoreScope scope;
    ASSERT_TRUE(store_credential("github.com", "octo", "tok-1"));
    ASSERT_TRUE(store_credential("127.0.0.1", "tester", "tok-2"));
    ASSERT_TRUE(store_credential("example.org", "plain", "tok-3"));
    const std::vector<AuthenticatedAccount> accounts{
        {"github.com", "octo"}, {"127.0.0.1", "tester"}, {"example.org", "plain"}, {"GitHub.com", "upper"}};

    // The account's user name, not the URL's; the host lower-cased without the port.
    auto c = git_credentials_for_url("https://someone@GITHUB.com:443/o/r.git", accounts);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(userpass_user(*c), "octo");
    EXPECT_EQ(userpass_password(*c), "tok-1");
    auto loop = git_credentials_for_url("http://127.0.0.1:8123/r.git", accounts);
    ASSERT_TRUE(loop) << loop.error().message;
    EXPECT_EQ(userpass_password(*loop), "tok-2");

    struct Case {
        std::string url;
        std::string error;
    } refused[] = {
        {"not a url", kInvalidGitUrl},
        {"file:///srv/r.git", kGitUrlMissingHost},
        {"http://example.org/r.git", kTokenNeedsHttps},
        {"ssh://git@github.com/o/r.git", kTokenNeedsHttps},
        {"git@github.com:o/r.git", kTokenNeedsHttps},
        {"git://github.com/o/r.git", kTokenNeedsHttps},
        {"https://gitlab.com/o/r.git", kNoAuthenticationForHost},
    };
    for (const auto& r : refused) {
        auto got = git_credentials_for_url(r.url, accounts);
        ASSERT_FALSE(got) << r.url;
        EXPECT_EQ(got.error().message, r.error) << r.url;
    }

    scope.store->fail_with("locked");
    EXPECT_EQ(git_credentials_for_url("https://github.com/o/r.git", accounts).error().message,
              kFailedToRetrieveCredentials);
}

TEST(GitCredentials, LogsTheUserAndHostButNeverTheToken) {
    MemoryStoreScope scope;
    ASSERT_TRUE(store_credential("github.com", "octo", "MARKER-TOKEN-7731"));
    std::ostringstream out;
    auto& logger = shared_contracts::target_logger(kAuthServiceLogTarget);
    auto saved = logger.sinks();
    auto saved_level = logger.level();
    logger.sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(out)};
    logger.set_level(spdlog::level::trace);
    const std::vector<AuthenticatedAccount> accounts{{"github.com", "octo"}};
    ASSERT_TRUE(git_credentials_for_url("https://github.com/o/r.git", accounts));
    logger.sinks() = saved;
    logger.set_level(saved_level);
    EXPECT_NE(out.str().find("Providing credentials for user 'octo' at host 'github.com'"), std::string::npos);
    EXPECT_EQ(out.str().find("MARKER-TOKEN-7731"), std::string::npos);
}
