#include "auth_logic/credential_store.hpp"

#include <libsecret/secret.h>

namespace auth_logic {

std::string credential_user(std::string_view host, std::string_view username) {
    std::string user(host);
    user += ':';
    user += username;
    return user;
}

// ---- in memory ------------------------------------------------------------------------------

std::expected<void, StoreError> InMemoryCredentialStore::store(const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StoreError{*failure_});
    secrets_[user] = secret;
    return {};
}

std::expected<std::optional<std::string>, StoreError> InMemoryCredentialStore::load(const std::string& user) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StoreError{*failure_});
    auto it = secrets_.find(user);
    if (it == secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<bool, StoreError> InMemoryCredentialStore::remove(const std::string& user) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StoreError{*failure_});
    return secrets_.erase(user) > 0;
}

void InMemoryCredentialStore::fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

// ---- Secret Service -------------------------------------------------------------------------

namespace {

const SecretSchema* token_schema() {
    static const SecretSchema schema = {
        "io.gitstravel.app.Token",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

StoreError take_error(GError* error, const char* fallback) {
    StoreError out{error && error->message ? error->message : fallback};
    if (error) g_error_free(error);
    return out;
}

}  // namespace

std::expected<void, StoreError> SecretServiceCredentialStore::store(const std::string& user,
                                                                    const std::string& secret) {
    const std::string service(kCredentialService);
    const std::string label = service + " " + user;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                   "user", user.c_str(), nullptr);
    if (!ok || error) return std::unexpected(take_error(error, "the secret could not be stored"));
    return {};
}

std::expected<std::optional<std::string>, StoreError> SecretServiceCredentialStore::load(const std::string& user) {
    const std::string service(kCredentialService);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service", service.c_str(), "user",
                                                user.c_str(), nullptr);
    if (error) {
        if (secret) secret_password_free(secret);
        return std::unexpected(take_error(error, "the secret could not be read"));
    }
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(secret)};
    secret_password_free(secret);
    return out;
}

std::expected<bool, StoreError> SecretServiceCredentialStore::remove(const std::string& user) {
    const std::string service(kCredentialService);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &error, "service", service.c_str(),
                                                        "user", user.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "the secret could not be removed"));
    return removed != FALSE;
}

// ---- the process-wide store -----------------------------------------------------------------

namespace {
std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = std::make_shared<SecretServiceCredentialStore>();
    return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

}  // namespace auth_logic
