#pragma once
// The in-memory index from a commit's author e-mail or name to a stored GitHub profile.
// Three maps, each behind its own read-write lock; lookups hold one lock at a time, and a
// rebuild replaces whole maps, never a profile a caller still holds.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared_contracts/persisted_records.hpp"

namespace app::state_management {

using SharedProfile = std::shared_ptr<const shared_contracts::AuthorProfile>;

// Leading and trailing Unicode White_Space removed, then the full Unicode lower-case mapping.
std::string normalize_identity_text(std::string_view text);

class AuthorCache {
public:
    explicit AuthorCache(const shared_contracts::AuthorProfiles& profiles);

    // The profile key ("<provider>:<login>") of an e-mail address: the address itself, or its
    // local part (for an address at GitHub's no-reply domain, the part after the first "+")
    // among logins and names. The no-reply domain is the one in force when the cache was made.
    std::optional<std::string> profile_key_for_email(std::string_view email) const;
    std::optional<std::string> profile_key_for_name(std::string_view name) const;
    SharedProfile profile_by_key(std::string_view key) const;

    // Replaces the three maps with those built from `profiles`, one after another. Rebuilds run
    // one at a time, so the three maps always come from the same list once a rebuild is done.
    void rebuild(const shared_contracts::AuthorProfiles& profiles);

private:
    struct Maps {
        std::unordered_map<std::string, SharedProfile> profiles;
        std::unordered_map<std::string, std::string> key_by_email;
        std::unordered_map<std::string, std::string> key_by_name;
    };
    static Maps build(const shared_contracts::AuthorProfiles& profiles);

    const std::string noreply_domain_;
    std::mutex rebuild_mutex_;
    mutable std::shared_mutex profiles_mutex_;
    mutable std::shared_mutex email_mutex_;
    mutable std::shared_mutex name_mutex_;
    Maps maps_;
};

}  // namespace app::state_management
