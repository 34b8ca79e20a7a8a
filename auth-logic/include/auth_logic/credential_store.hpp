#pragma once
// Where access tokens live: one secret per signed-in account, keyed by
// service = the application identifier and user = "<host>:<username>".
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace auth_logic {

inline constexpr std::string_view kCredentialService = "io.gitstravel.app";

std::string credential_user(std::string_view host, std::string_view username);

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual bool store(const std::string& user, const std::string& secret) = 0;
    virtual std::optional<std::string> load(const std::string& user) = 0;
    // True when an entry was removed.
    virtual bool remove(const std::string& user) = 0;
};

// For tests and for machines without a Secret Service.
class InMemoryCredentialStore final : public CredentialStore {
public:
    bool store(const std::string& user, const std::string& secret) override;
    std::optional<std::string> load(const std::string& user) override;
    bool remove(const std::string& user) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

}  // namespace auth_logic
