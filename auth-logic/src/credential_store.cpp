#include "auth_logic/credential_store.hpp"

namespace auth_logic {

std::string credential_user(std::string_view host, std::string_view username) {
    std::string user(host);
    user += ':';
    user += username;
    return user;
}

bool InMemoryCredentialStore::store(const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    secrets_[user] = secret;
    return true;
}

std::optional<std::string> InMemoryCredentialStore::load(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(user);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

bool InMemoryCredentialStore::remove(const std::string& user) {
    std::lock_guard lock(mutex_);
    return secrets_.erase(user) > 0;
}

}  // namespace auth_logic
