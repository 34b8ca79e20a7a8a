/*
 * Keeps secrets under "host:username" keys behind one CredentialStore interface, either in a map
 * in memory or in the desktop's Secret Service through libsecret. credential_store() hands out the
 * process-wide store and creates the libsecret one on first use unless set_credential_store has
 * put another in place. Failures come back as StoreError, while a secret that does not exist is an
 * ordinary result. The libsecret functions are looked up by name at run time, so a failed lookup
 * is reported like any other store failure.
 */
#include "auth_logic/credential_store.hpp"

#include <libsecret/secret.h>

#include "on_demand_library.hpp"

namespace auth_logic {

// For example "github.com" and "octocat" give "github.com:octocat". Stored secrets are found by
// this exact text, so changing the format would orphan them.
std::string credential_user(std::string_view host, std::string_view username) {
    std::string user(host);
    user += ':';
    user += username;
    return user;
}

// Works for any store, because it merely does a load and drops the value: finding nothing still
// proves that the store answers.
std::expected<void, StoreError> CredentialStore::check_available() {
    // A user name no account can have (host names hold no colon of their own).
    auto answer = load(credential_user(":availability-check", ""));
    if (!answer) return std::unexpected(answer.error());
    return {};
}

// ---- in memory ------------------------------------------------------------------------------

std::expected<void, StoreError> InMemoryCredentialStore::store(const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StoreError{*failure_});
    // Overwrites the secret of a user that already has one.
    secrets_[user] = secret;
    return {};
}

std::expected<std::optional<std::string>, StoreError> InMemoryCredentialStore::load(const std::string& user) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StoreError{*failure_});
    auto it = secrets_.find(user);
    // An empty optional inside a success means the user has no secret; the error side is kept for
    // a store that does not work.
    if (it == secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<bool, StoreError> InMemoryCredentialStore::remove(const std::string& user) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StoreError{*failure_});
    return secrets_.erase(user) > 0;
}

// With a message set, store, load and remove all fail with it, and so does check_available through
// load; nullopt ends this. The secrets already held are kept.
void InMemoryCredentialStore::fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

// ---- Secret Service -------------------------------------------------------------------------

namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming it would hide the
// items stored before. The null entry ends the attribute list. The static keeps the pointer valid
// after the call.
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

OnDemandLibrary& libsecret() {
    static OnDemandLibrary library("libsecret-1.so.0");
    return library;
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards; the message
// is copied first. A null error gives the fallback text.
StoreError take_error(GError* error, const char* fallback) {
    StoreError out{error && error->message ? error->message : fallback};
    if (error) g_error_free(error);
    return out;
}

// libsecret keeps the service it connected to, and with it the session bus connection, for
// the life of the process. A bus that went away (a restarted session, another bus address)
// would then fail every later call. Dropping them after each call makes the next call
// connect afresh; a sign-in or a transfer's token read is rare enough for that.
class FreshConnection {
public:
    FreshConnection() = default;
    FreshConnection(const FreshConnection&) = delete;
    FreshConnection& operator=(const FreshConnection&) = delete;
    ~FreshConnection() {
        // If the function cannot be found there is nothing to disconnect, and the destructor
        // passes over it silently.
        if (auto disconnect = libsecret().function<decltype(::secret_service_disconnect)>("secret_service_disconnect"))
            (*disconnect)();
    }
};

}  // namespace

std::expected<void, StoreError> SecretServiceCredentialStore::store(const std::string& user,
                                                                    const std::string& secret) {
    const std::string service(kCredentialService);
    const std::string label = service + " " + user;
    // Declared before the call so that the disconnect happens on every return path, after the work
    // is done.
    const FreshConnection fresh;
    auto store_sync = libsecret().function<decltype(::secret_password_store_sync)>("secret_password_store_sync");
    if (!store_sync) return std::unexpected(StoreError{store_sync.error()});
    GError* error = nullptr;
    // The first null means no cancellation; the last one ends the variable list of attribute pairs
    // and must stay. The attribute names have to match token_schema(). An item with the same
    // attributes is replaced.
    const gboolean ok = (*store_sync)(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                   "user", user.c_str(), nullptr);
    if (!ok || error) return std::unexpected(take_error(error, "the secret could not be stored"));
    return {};
}

std::expected<std::optional<std::string>, StoreError> SecretServiceCredentialStore::load(const std::string& user) {
    const std::string service(kCredentialService);
    const FreshConnection fresh;
    auto lookup_sync = libsecret().function<decltype(::secret_password_lookup_sync)>("secret_password_lookup_sync");
    // Looked up before the secret is read, so that no secret is ever returned that could not be
    // freed.
    auto password_free = libsecret().function<decltype(::secret_password_free)>("secret_password_free");
    if (!lookup_sync) return std::unexpected(StoreError{lookup_sync.error()});
    if (!password_free) return std::unexpected(StoreError{password_free.error()});
    GError* error = nullptr;
    gchar* secret = (*lookup_sync)(token_schema(), nullptr, &error, "service", service.c_str(), "user",
                                                user.c_str(), nullptr);
    if (error) {
        if (secret) (*password_free)(secret);
        return std::unexpected(take_error(error, "the secret could not be read"));
    }
    // Null without an error is libsecret's way of saying that nothing matched.
    if (!secret) return std::optional<std::string>{};
    // Copied so that the original can go back to secret_password_free, which wipes the memory
    // before releasing it.
    std::optional<std::string> out{std::string(secret)};
    (*password_free)(secret);
    return out;
}

std::expected<bool, StoreError> SecretServiceCredentialStore::remove(const std::string& user) {
    const std::string service(kCredentialService);
    const FreshConnection fresh;
    auto clear_sync = libsecret().function<decltype(::secret_password_clear_sync)>("secret_password_clear_sync");
    if (!clear_sync) return std::unexpected(StoreError{clear_sync.error()});
    GError* error = nullptr;
    const gboolean removed = (*clear_sync)(token_schema(), nullptr, &error, "service", service.c_str(),
                                                        "user", user.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "the secret could not be removed"));
    // FALSE without an error means there was nothing to remove, which is a success carrying false.
    return removed != FALSE;
}

// ---- the process-wide store -----------------------------------------------------------------

namespace {
std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

// Returned as a shared pointer so that a store in use stays alive when another thread replaces it.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = std::make_shared<SecretServiceCredentialStore>();
    return g_store;
}

// Passing null brings the libsecret store back at the next credential_store() call.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

}  // namespace auth_logic
