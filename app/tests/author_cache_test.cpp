#include <gtest/gtest.h>

#include "app/state_management/author_cache.hpp"

namespace sc = shared_contracts;
using app::state_management::AuthorCache;

namespace {

sc::AuthorProfile profile(std::string login, std::optional<std::string> name, std::vector<std::string> emails,
                          std::string avatar = "") {
    return sc::AuthorProfile{"github", std::move(login), std::move(name), std::move(emails), std::move(avatar)};
}

}  // namespace

TEST(AuthorCache, EmailLookups) {
    const AuthorCache cache({
        profile("octocat", "The Octocat", {"Octo@Example.com"}),
        profile("hubot", std::nullopt, {}),
        profile("Straße", std::nullopt, {}),
        profile("dev+tools", std::nullopt, {}),
    });
    struct Case {
        std::string_view email;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"  OCTO@example.COM \t", "github:octocat"},                   // blanks and letter case
        {"\u00a0octo@example.com\u2003", "github:octocat"},            // Unicode white space
        {"12345+hubot@users.noreply.github.com", "github:hubot"},     // no-reply: after the first "+"
        {"12345+dev+tools@users.noreply.github.com", "github:dev+tools"},  // later "+" stay
        {"hubot@users.noreply.github.com", "github:hubot"},           // no "+": the whole local part
        {"hubot@work.example.org", "github:hubot"},                    // local part among logins
        {"the octocat@elsewhere.org", "github:octocat"},               // ... and display names
        {"1+hubot@x@users.noreply.github.com", std::nullopt},          // split at the first "@"
        {"1+hubot@other.domain", std::nullopt},                        // "+" rule only for no-reply
        {"STRASSE@x.org", std::nullopt},                               // lower-casing is not folding
        {"straße@x.org", "github:Straße"},
        {"nobody", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cache.profile_key_for_email(c.email), c.key) << c.email;
}

TEST(AuthorCache, CollisionsAndNamesAndRebuild) {
    AuthorCache cache({
        profile("first", "Shared Name", {"same@example.com"}, "https://a/1"),
        profile("second", "shared name", {"same@example.com"}, "https://a/2"),
        profile("third", "first", {}),  // display name equal to another login: later wins
        profile("first", std::nullopt, {"other@example.com"}, "https://a/1b"),  // same key: later record is the profile
    });
    EXPECT_EQ(cache.profile_key_for_email("same@example.com"), "github:second");
    EXPECT_EQ(cache.profile_key_for_name("  SHARED NAME "), "github:second");
    EXPECT_EQ(cache.profile_key_for_name("first"), "github:first");  // the fourth record's login came last
    EXPECT_EQ(cache.profile_key_for_email("other@example.com"), "github:first");
    auto held = cache.profile_by_key("github:first");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->avatar_url, "https://a/1b");
    EXPECT_EQ(cache.profile_by_key("GitHub:first"), nullptr);

    cache.rebuild({});
    EXPECT_EQ(cache.profile_key_for_email("same@example.com"), std::nullopt);
    EXPECT_EQ(cache.profile_key_for_name("first"), std::nullopt);
    EXPECT_EQ(cache.profile_by_key("github:first"), nullptr);
    EXPECT_EQ(held->avatar_url, "https://a/1b");  // a profile handed out stays valid
}

#include "auth_logic/github_service.hpp"

// The no-reply rule follows the configured domain (compared after normalisation).
TEST(AuthorCache, NoReplyDomainIsTheConfiguredOne) {
    auth_logic::GithubServiceOverride service{{"git.example", "", "", "NoReply.Example.test", ""}};
    const AuthorCache cache({profile("hubot", std::nullopt, {})});
    EXPECT_EQ(cache.profile_key_for_email(" 7+HuBot@noreply.example.TEST "), "github:hubot");
    EXPECT_EQ(cache.profile_key_for_email("7+hubot@users.noreply.github.com"), std::nullopt);
}
