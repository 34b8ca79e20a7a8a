#pragma once
// A private session bus with gnome-keyring's Secret Service, unlocked, for the life of the
// object: the bus address is this process's DBUS_SESSION_BUS_ADDRESS meanwhile, and the
// default collection exists before the constructor returns.
#include <memory>
#include <optional>
#include <string>

#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace test_support {

class PrivateSecretService {
public:
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    bool ready() const { return ready_; }
    // Why it is not ready ("" when it is).
    const std::string& problem() const { return problem_; }
    const std::string& bus_address() const { return address_; }

private:
    TempDir dir_{"keyring"};
    std::unique_ptr<BackgroundProcess> bus_;
    std::string address_;
    std::optional<std::string> saved_;
    std::string problem_;
    bool ready_ = false;
};

}  // namespace test_support
