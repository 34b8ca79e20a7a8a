#include <gtest/gtest.h>

#include "auth_logic/credential_store.hpp"

using namespace auth_logic;

TEST(CredentialStore, KeysAccountsByHostAndUser) {
    EXPECT_EQ(credential_user("github.com", "octo"), "github.com:octo");
    InMemoryCredentialStore store;
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    ASSERT_TRUE(store.store("github.com:octo", "t1"));
    ASSERT_TRUE(store.store("github.com:other", "t2"));
    EXPECT_EQ(store.load("github.com:octo").value(), "t1");
    EXPECT_TRUE(store.remove("github.com:octo").value());
    EXPECT_FALSE(store.remove("github.com:octo").value());
    EXPECT_EQ(store.load("github.com:other").value(), "t2");
}

TEST(CredentialStore, InMemoryStoreCanStandInForAFailingKeyring) {
    InMemoryCredentialStore store;
    ASSERT_TRUE(store.store("h:u", "t"));
    store.fail_with("keyring is locked");
    EXPECT_EQ(store.load("h:u").error().message, "keyring is locked");
    EXPECT_FALSE(store.store("h:u", "x"));
    EXPECT_FALSE(store.remove("h:u"));
    store.fail_with(std::nullopt);
    EXPECT_EQ(store.load("h:u").value(), "t");
}

// ---- the Secret Service ---------------------------------------------------------------------

#include <cstdlib>
#include <optional>

#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace {

// A private session bus with gnome-keyring's secret service, unlocked, for the scope; the
// bus address is this process's session bus meanwhile.
class PrivateSecretService {
public:
    PrivateSecretService() {
        std::filesystem::create_directories(dir_.path() / "run");
        std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
        bus_ = std::make_unique<test_support::BackgroundProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"});
        auto address = bus_->read_line(15000);
        if (!address || address->empty()) return;
        test_support::ProcessOptions options;
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", *address},
                       {"HOME", dir_.path().string()},
                       {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                       {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}};
        options.stdin_data = "keyring password";
        // Leaves with the bus: the daemon ends when the bus does.
        auto started = test_support::run_process(
            {"gnome-keyring-daemon", "--daemonize", "--components=secrets", "--unlock"}, options);
        if (started.exit_code != 0) return;
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        ready_ = true;
    }
    ~PrivateSecretService() {
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool ready() const { return ready_; }

private:
    test_support::TempDir dir_{"keyring"};
    std::unique_ptr<test_support::BackgroundProcess> bus_;
    std::optional<std::string> saved_;
    bool ready_ = false;
};

}  // namespace

TEST(SecretServiceStore, StoresReplacesReadsAndRemovesOneItemPerAccount) {
    PrivateSecretService service;
    ASSERT_TRUE(service.ready()) << "dbus-daemon and gnome-keyring-daemon are needed";
    SecretServiceCredentialStore store;
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    ASSERT_TRUE(store.store("github.com:octo", "first")) << store.store("github.com:octo", "first").error().message;
    ASSERT_TRUE(store.store("github.com:octo", "second"));
    ASSERT_TRUE(store.store("github.com:other", "third"));
    EXPECT_EQ(store.load("github.com:octo").value(), "second");
    EXPECT_EQ(store.load("github.com:other").value(), "third");

    // One item per account, found by the service and user attributes as any tool sees them.
    test_support::ProcessOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto found = test_support::run_process(
        {"secret-tool", "search", "--all", "service", std::string(kCredentialService), "user", "github.com:octo"}, options);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    std::size_t items = 0;
    for (std::size_t at = found.out.find("secret = "); at != std::string::npos; at = found.out.find("secret = ", at + 1))
        ++items;
    EXPECT_EQ(items, 1u) << found.out;

    EXPECT_TRUE(store.remove("github.com:octo").value());
    EXPECT_FALSE(store.remove("github.com:octo").value());
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    EXPECT_EQ(store.load("github.com:other").value(), "third");
}
