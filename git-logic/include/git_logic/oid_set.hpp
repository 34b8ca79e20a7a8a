/*
 * Lets git_oid key the standard unordered containers, supplying the hash and equality they need.
 */
#pragma once
// Hash tables keyed by object ids.
#include <git2.h>

#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace git_logic {

struct OidHash {
    std::size_t operator()(const git_oid& id) const noexcept {
        std::size_t h = 0;
        // An id is already a cryptographic digest, so its leading bytes spread well unmixed;
        // memcpy because id.id may not be aligned for size_t.
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b) != 0; }
};

using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;
template <class Value>
using OidMap = std::unordered_map<git_oid, Value, OidHash, OidEqual>;

}  // namespace git_logic
