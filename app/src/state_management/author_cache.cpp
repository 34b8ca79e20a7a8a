/*
 * Finds an author's profile from a commit's email or name. Profiles sit in one map under a
 * "provider:login" key, and two index maps lead from normalized emails and names to that key, so a
 * lookup goes from text to key and then from key to profile. Each map has its own shared mutex,
 * and rebuild prepares new maps before it swaps them in one after another.
 */
#include "app/state_management/author_cache.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>

#include "auth_logic/github_service.hpp"
#include <utility>

namespace app::state_management {
namespace sc = shared_contracts;

std::string normalize_identity_text(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end) {
        const UChar32 c = u.char32At(start);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        // A character outside the basic plane takes two UTF-16 units, so the index moves by the
        // character's length.
        start += U16_LENGTH(c);
    }
    while (end > start) {
        const int32_t last = u.moveIndex32(end, -1);
        if (!u_hasBinaryProperty(u.char32At(last), UCHAR_WHITE_SPACE)) break;
        end = last;
    }
    icu::UnicodeString trimmed(u, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

AuthorCache::Maps AuthorCache::build(const sc::AuthorProfiles& profiles) {
    Maps maps;
    // Assignment overwrites, so when two profiles share an email or a name, the later one in the
    // list owns it.
    for (const auto& profile : profiles) {
        std::string key = profile.provider + ":" + profile.login;
        maps.profiles[key] = std::make_shared<const sc::AuthorProfile>(profile);
        for (const auto& email : profile.emails) maps.key_by_email[normalize_identity_text(email)] = key;
        maps.key_by_name[normalize_identity_text(profile.login)] = key;
        if (profile.name) maps.key_by_name[normalize_identity_text(*profile.name)] = key;
    }
    return maps;
}

AuthorCache::AuthorCache(const sc::AuthorProfiles& profiles)
    : noreply_domain_(normalize_identity_text(auth_logic::github_service()->noreply_domain)), maps_(build(profiles)) {}

void AuthorCache::rebuild(const sc::AuthorProfiles& profiles) {
    // Two rebuilds at once could interleave their swaps and leave maps made from different profile
    // lists.
    std::lock_guard serial(rebuild_mutex_);
    Maps fresh = build(profiles);
    // Each old map is released outside every lock.
    {
        std::unique_lock lock(profiles_mutex_);
        std::swap(maps_.profiles, fresh.profiles);
    }
    {
        std::unique_lock lock(email_mutex_);
        std::swap(maps_.key_by_email, fresh.key_by_email);
    }
    {
        std::unique_lock lock(name_mutex_);
        std::swap(maps_.key_by_name, fresh.key_by_name);
    }
}

std::optional<std::string> AuthorCache::profile_key_for_email(std::string_view email) const {
    const std::string normalized = normalize_identity_text(email);
    {
        std::shared_lock lock(email_mutex_);
        if (auto found = maps_.key_by_email.find(normalized); found != maps_.key_by_email.end()) return found->second;
    }
    const auto at = normalized.find('@');
    if (at == std::string::npos) return std::nullopt;
    std::string local = normalized.substr(0, at);
    const std::string_view domain = std::string_view(normalized).substr(at + 1);
    // For the no-reply domain the part up to the first '+' is cut, so a local part "123+ada" is
    // looked up as "ada".
    if (domain == noreply_domain_) {
        if (const auto plus = local.find('+'); plus != std::string::npos) local = local.substr(plus + 1);
    }
    std::shared_lock lock(name_mutex_);
    if (auto found = maps_.key_by_name.find(local); found != maps_.key_by_name.end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> AuthorCache::profile_key_for_name(std::string_view name) const {
    const std::string normalized = normalize_identity_text(name);
    std::shared_lock lock(name_mutex_);
    if (auto found = maps_.key_by_name.find(normalized); found != maps_.key_by_name.end()) return found->second;
    return std::nullopt;
}

SharedProfile AuthorCache::profile_by_key(std::string_view key) const {
    std::shared_lock lock(profiles_mutex_);
    // The returned pointer shares ownership, so the profile stays valid after a rebuild.
    if (auto found = maps_.profiles.find(std::string(key)); found != maps_.profiles.end()) return found->second;
    return nullptr;
}

}  // namespace app::state_management
