#pragma once
// Pairing deleted and added files of identical content as renames (no similarity scoring).
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared_contracts/object_id.hpp"

namespace git_logic::diff {

// Beyond this many added or deleted files no pairs are made at all.
inline constexpr std::size_t kMaxRenamePairingSide = 100'000;

struct AddOrDelete {
    enum class Kind { Added, Deleted } kind;
    shared_contracts::ObjectId blob;
    std::string path;
};

struct RenamePairs {
    struct Source {
        std::string old_path;
        shared_contracts::ObjectId blob;
    };
    std::unordered_map<std::string, Source> by_new_path;
    std::unordered_set<std::string> paired_old_paths;
};

// Added and deleted files in delta order. Each deleted file, in order, takes the added file with
// the same blob id (when several added files share it, the last one in order) and each added
// file is taken at most once.
RenamePairs pair_exact_renames(const std::vector<AddOrDelete>& changes);

}  // namespace git_logic::diff
