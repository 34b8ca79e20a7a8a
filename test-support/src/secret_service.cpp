#include "test_support/secret_service.hpp"

#include "test_support/hang_guard.hpp"

#include <cstdlib>
#include <filesystem>

namespace test_support {

PrivateSecretService::PrivateSecretService() {
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    bus_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"});
    auto address = bus_->read_line();
    if (!address || address->empty()) {
        problem_ = "dbus-daemon printed no address";
        return;
    }
    address_ = *address;
    ProcessOptions options;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                   {"HOME", dir_.path().string()},
                   {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                   {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}};
    options.stdin_data = "keyring password";
    // Leaves with the bus: the daemon ends when the bus does.
    auto started =
        run_process({"gnome-keyring-daemon", "--daemonize", "--components=secrets", "--unlock"}, options);
    if (started.exit_code != 0) {
        problem_ = "gnome-keyring-daemon did not start: " + started.err;
        return;
    }
    // Ask nothing of the service's name before the daemon owns it: a call to a name without an
    // owner would have the bus start another daemon from its service files, with this user's
    // real home, outliving the test. Asking the bus who owns it starts nothing.
    const bool owned = eventually([&] {
        auto owner = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"},
                                 options);
        return owner.exit_code == 0 && owner.out.find("boolean true") != std::string::npos;
    });
    if (!owned) {
        problem_ = "waited " + hang_guard_text() + " for gnome-keyring-daemon to own org.freedesktop.secrets";
        return;
    }
    // The default collection appears a moment after the daemon answers; a store before that
    // would prompt for a new keyring.
    const bool has_default = eventually([&] {
        auto alias = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                  "string:default"},
                                 options);
        return alias.exit_code == 0 && alias.out.find("/org/freedesktop/secrets/collection/") != std::string::npos;
    });
    if (!has_default) {
        problem_ = "waited " + hang_guard_text() + " for the keyring's default collection";
        return;
    }
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ready_ = true;
}

PrivateSecretService::~PrivateSecretService() {
    if (saved_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else if (ready_) {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace test_support
