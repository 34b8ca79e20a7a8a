/*
 * Exercises credential storage at three levels: an in-memory store, a store backed by a Secret
 * Service on a private session bus, and the account functions that work on whichever store is
 * installed for the process. The same contract is checked throughout: a missing entry is a
 * successful, empty answer, while a store that can't be reached is an error. Tests that install a
 * store put nullptr back at the end, because the account functions find it through that shared
 * setting. The Secret Service tests also depend on DBUS_SESSION_BUS_ADDRESS, another process-wide
 * value.
 */
#include <gtest/gtest.h>

#include "auth_logic/credential_store.hpp"

using namespace auth_logic;

TEST(CredentialStore, KeysAccountsByHostAndUser) {
    EXPECT_EQ(credential_user("github.com", "octo"), "github.com:octo");
    InMemoryCredentialStore store;
    // The answer has two layers: value() takes the result of a working store, and the nullopt
    // inside it says that no such entry exists.
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    ASSERT_TRUE(store.store("github.com:octo", "t1"));
    ASSERT_TRUE(store.store("github.com:other", "t2"));
    EXPECT_EQ(store.load("github.com:octo").value(), "t1");
    EXPECT_TRUE(store.remove("github.com:octo").value());
    // The second removal is still a success; its false only reports that there was nothing left to
    // remove.
    EXPECT_FALSE(store.remove("github.com:octo").value());
    EXPECT_EQ(store.load("github.com:other").value(), "t2");
}

TEST(CredentialStore, InMemoryStoreCanStandInForAFailingKeyring) {
    InMemoryCredentialStore store;
    ASSERT_TRUE(store.store("h:u", "t"));
    store.fail_with("keyring is locked");
    EXPECT_EQ(store.load("h:u").error().message, "keyring is locked");
    // These two test the result itself, without value(), so they require an error and not the
    // plain false that removing a missing entry gives.
    EXPECT_FALSE(store.store("h:u", "x"));
    EXPECT_FALSE(store.remove("h:u"));
    store.fail_with(std::nullopt);
    // Reading "t" back shows that the refused calls changed nothing: "x" did not replace the
    // secret and the entry was not removed.
    EXPECT_EQ(store.load("h:u").value(), "t");
}

// ---- the Secret Service ---------------------------------------------------------------------

#include <cstdlib>

#include "test_support/process.hpp"
#include "test_support/secret_service.hpp"

using test_support::PrivateSecretService;

TEST(SecretServiceStore, StoresReplacesReadsAndRemovesOneItemPerAccount) {
    PrivateSecretService service;
    ASSERT_TRUE(service.ready()) << service.problem();
    SecretServiceCredentialStore store;
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    ASSERT_TRUE(store.store("github.com:octo", "first")) << store.store("github.com:octo", "first").error().message;
    ASSERT_TRUE(store.store("github.com:octo", "second"));
    ASSERT_TRUE(store.store("github.com:other", "third"));
    EXPECT_EQ(store.load("github.com:octo").value(), "second");
    EXPECT_EQ(store.load("github.com:other").value(), "third");

    // One item per account, found by the service and user attributes as any tool sees them.
    test_support::ProcessOptions options;
    // The child process must search the same bus as this process, so the address is read after the
    // private service has been set up.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto found = test_support::run_process(
        {"secret-tool", "search", "--all", "service", std::string(kCredentialService), "user", "github.com:octo"}, options);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    std::size_t items = 0;
    // Each search resumes one character past the last match. Two items left by the "first" and
    // "second" stores would count 2; a replaced one counts 1.
    for (std::size_t at = found.out.find("secret = "); at != std::string::npos; at = found.out.find("secret = ", at + 1))
        ++items;
    EXPECT_EQ(items, 1u) << found.out;

    EXPECT_TRUE(store.remove("github.com:octo").value());
    EXPECT_FALSE(store.remove("github.com:octo").value());
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    EXPECT_EQ(store.load("github.com:other").value(), "third");
}

// One process, one keyring after another (a session bus that went away, a new one): the store
// talks to the bus there is now, not to the one it first connected to.
TEST(SecretServiceStore, FollowsANewSessionBus) {
    // The service and the store are both destroyed at the end of a pass, so the second pass builds
    // new ones in the same process.
    for (const char* token : {"first", "second"}) {
        PrivateSecretService service;
        ASSERT_TRUE(service.ready()) << service.problem();
        SecretServiceCredentialStore store;
        EXPECT_TRUE(store.check_available()) << token;
        const auto stored = store.store("github.com:octo", token);
        ASSERT_TRUE(stored) << token << ": " << stored.error().message;
        EXPECT_EQ(store.load("github.com:octo").value(), token);
    }
}

#include "auth_logic/account_credentials.hpp"
#include "shared_contracts/logging.hpp"
#include "test_support/log_capture.hpp"

// Through the account operations: a second store replaces the secret, removing an entry that
// is already gone succeeds with its warning, and nothing is left behind.
TEST(SecretServiceStore, AccountOperationsOverTheRealKeyring) {
    PrivateSecretService service;
    ASSERT_TRUE(service.ready()) << service.problem();
    set_credential_store(std::make_shared<SecretServiceCredentialStore>());
    test_support::ScopedLogCapture logs({&shared_contracts::target_logger(kAuthServiceLogTarget)});
    const std::vector<AuthenticatedAccount> accounts{{"github.com", "octo"}};
    ASSERT_TRUE(store_credential("github.com", "octo", "first-token"));
    ASSERT_TRUE(store_credential("github.com", "octo", "second-token"));
    auto got = get_stored_credential("github.com", accounts);
    // The first test rules out a store failure, the second an absent credential; both must hold
    // before the token is read.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->token, "second-token");
    ASSERT_TRUE(remove_stored_credential("github.com", "octo"));
    // Searched without the level, so the message would be noticed at any level. The later count
    // includes "warning" and so checks the level as well.
    EXPECT_EQ(logs.count("Token for github.com:octo was already missing from keychain"), 0u);
    ASSERT_TRUE(remove_stored_credential("github.com", "octo"));
    EXPECT_EQ(logs.count("warning Token for github.com:octo was already missing from keychain"), 1u);
    EXPECT_EQ(get_stored_credential("github.com", accounts).value(), std::nullopt);
    set_credential_store(nullptr);
}

// Without a reachable Secret Service every operation fails as a store failure; it is never
// taken for a missing entry.
TEST(SecretServiceStore, UnreachableServiceIsAKeyringError) {
    test_support::TempDir dir("no-bus");
    const std::string address = "unix:path=" + (dir.path() / "no-such-bus").string();
    std::optional<std::string> saved;
    // The value is copied into a string because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    set_credential_store(std::make_shared<SecretServiceCredentialStore>());
    const std::vector<AuthenticatedAccount> accounts{{"github.com", "octo"}};
    // All four results are collected before anything is asserted. A failing ASSERT returns from
    // the test at once, which would otherwise leave the dead bus address and this store in place
    // for later tests.
    const auto stored = store_credential("github.com", "octo", "t");
    const auto read = get_stored_credential("github.com", accounts);
    const auto removed = remove_stored_credential("github.com", "octo");
    const auto available = credential_store()->check_available();
    set_credential_store(nullptr);
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AuthError::Kind::Keyring);
    EXPECT_TRUE(stored.error().display().starts_with("Keyring/credential storage error: ")) << stored.error().display();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), AuthError::Kind::Keyring);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), AuthError::Kind::Keyring);
    EXPECT_FALSE(available);
}
