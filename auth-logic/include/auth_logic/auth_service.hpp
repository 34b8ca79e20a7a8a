#pragma once
// GitHub sign-in by the OAuth 2.0 device authorization grant (RFC 8628): obtain a device code,
// hand the user code and the verification page to the caller once, poll the token endpoint
// until the user confirms or refuses, the code expires or the caller cancels, look the login
// up and keep the token in the credential store. Log target "auth_logic::auth_service".
//
// The access token and the device code are never logged, shown or written anywhere but the
// credential store.
#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <stop_token>
#include <string>

#include "auth_logic/auth_error.hpp"
#include "auth_logic/github_service.hpp"
#include "auth_logic/http_client.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace auth_logic {

// What the user needs to confirm the sign-in; the one notification of a flow.
struct DeviceAuthDetails {
    std::string user_code;
    std::string verification_uri;  // always an https URL
    std::uint32_t expires_in = 0;  // seconds, the low 32 bits of the server's value
    friend bool operator==(const DeviceAuthDetails&, const DeviceAuthDetails&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceAuthDetails, (), (user_code, verification_uri, expires_in))

// The clock and the waits between token polls (tests drive a virtual one).
class FlowTimer {
public:
    virtual ~FlowTimer() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits `interval`; false when `cancel` is requested first (or already was).
    virtual bool wait(std::chrono::seconds interval, std::stop_token cancel) = 0;
};

// The steady clock and real waits.
FlowTimer& steady_flow_timer();

// A virtual clock for tests and tools: each wait is recorded and passes at once, moving the
// clock on by its length; `on_wait` (with the number of waits so far) runs after each.
class VirtualFlowTimer final : public FlowTimer {
public:
    std::chrono::steady_clock::time_point now() override;
    bool wait(std::chrono::seconds interval, std::stop_token cancel) override;
    std::vector<std::int64_t> waits() const;
    std::function<void(std::size_t)> on_wait;

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::seconds elapsed_{0};
    std::vector<std::int64_t> waits_;
};

struct DeviceFlowEnvironment {
    std::shared_ptr<const GithubService> service;  // github_service() when empty
    FlowTimer* timer = nullptr;                    // steady_flow_timer() when empty
};

using NotifyDeviceDetails = std::function<void(const DeviceAuthDetails&)>;

// Polling intervals below this are raised to it.
inline constexpr std::chrono::seconds kMinPollInterval{1};
// Longest wait between two polls, whatever the server asks for.
inline constexpr std::chrono::seconds kMaxPollInterval{3600};
inline constexpr const char* kGithubUserAgent = "Tandrel-App/1.0";

// Signs a user in. `cancel` is observed while waiting between polls and during every request;
// a cancelled flow ends with AuthenticationDenied and stores nothing.
std::expected<shared_contracts::AuthenticatedAccount, AuthError> run_github_device_flow(
    HttpClient& client, const NotifyDeviceDetails& notify_device_details, std::stop_token cancel,
    const DeviceFlowEnvironment& environment = {});

}  // namespace auth_logic
