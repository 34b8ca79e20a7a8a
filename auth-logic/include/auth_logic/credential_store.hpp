#pragma once
// Where access tokens live: one secret per signed-in account, keyed by
// service = the application identifier and user = "<host>:<username>".
//
// The product keeps them in the Secret Service (libsecret); tests and machines without one
// use the in-memory store. Every reader goes through the process-wide store
// (`credential_store()`), which start-up or a test sets once.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace auth_logic {

inline constexpr std::string_view kCredentialService = "io.gitstravel.app";

std::string credential_user(std::string_view host, std::string_view username);

// A failure of the store itself (not "no such entry"), with the store's own text.
struct StoreError {
    std::string message;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Sets the secret of the entry, replacing an earlier one.
    virtual std::expected<void, StoreError> store(const std::string& user, const std::string& secret) = 0;
    // The secret; nothing when there is no such entry.
    virtual std::expected<std::optional<std::string>, StoreError> load(const std::string& user) = 0;
    // True when an entry was removed, false when there was none.
    virtual std::expected<bool, StoreError> remove(const std::string& user) = 0;
    // Whether the store answers at all (a look-up that finds nothing is an answer).
    std::expected<void, StoreError> check_available();
};

// For tests and for machines without a Secret Service.
class InMemoryCredentialStore final : public CredentialStore {
public:
    std::expected<void, StoreError> store(const std::string& user, const std::string& secret) override;
    std::expected<std::optional<std::string>, StoreError> load(const std::string& user) override;
    std::expected<bool, StoreError> remove(const std::string& user) override;

    // Makes every later call fail with this text (a locked or absent keyring), or heals it.
    void fail_with(std::optional<std::string> message);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
    std::optional<std::string> failure_;
};

// The Secret Service over D-Bus: one item per account in the default collection, with the
// attributes "service" (the application identifier) and "user". Each call talks to the
// service afresh; nothing is cached.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    std::expected<void, StoreError> store(const std::string& user, const std::string& secret) override;
    std::expected<std::optional<std::string>, StoreError> load(const std::string& user) override;
    std::expected<bool, StoreError> remove(const std::string& user) override;
};

// The process-wide store: the one set last, or a Secret Service store when none was set.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace auth_logic
