/*
 * Pairs deleted files with added ones that hold the very same blob, each file being used at most
 * once.
 */
#include "git_logic/diff/exact_rename_pairing.hpp"

namespace git_logic::diff {

RenamePairs pair_exact_renames(const std::vector<AddOrDelete>& changes) {
    std::unordered_map<shared_contracts::ObjectId, const std::string*> added;
    std::vector<const AddOrDelete*> deleted;
    for (const auto& change : changes) {
        if (change.kind == AddOrDelete::Kind::Added)
            added.insert_or_assign(change.blob, &change.path);
        else
            deleted.push_back(&change);
    }
    RenamePairs pairs;
    if (added.size() > kMaxRenamePairingSide || deleted.size() > kMaxRenamePairingSide) return pairs;
    for (const AddOrDelete* gone : deleted) {
        const auto match = added.find(gone->blob);
        if (match == added.end()) continue;
        pairs.by_new_path.insert_or_assign(*match->second, RenamePairs::Source{gone->path, gone->blob});
        pairs.paired_old_paths.insert(gone->path);
        added.erase(match);
    }
    return pairs;
}

}  // namespace git_logic::diff
