/*
 * Completes the user's resolutions with a default for each conflict record whose path they leave
 * out; the user's intents come first, unchanged, and `added` counts only the defaults.
 */
#include "git_logic/sequencer/conflict_continuation.hpp"

#include <string>
#include <unordered_set>

namespace git_logic::sequencer {

namespace sc = shared_contracts;

ContinuationIntents complete_intents_from_conflict_records(std::span<const sc::FileModificationIntent> user_intents,
                                                           const ConflictFileRecords& records) {
    ContinuationIntents result;
    result.intents.assign(user_intents.begin(), user_intents.end());
    // Defaults are entered here as well, so two records with the same path add one intent. Only an
    // intent's path counts, not its old path.
    std::unordered_set<std::string> named;
    for (const auto& intent : user_intents) named.insert(intent.path);
    for (const auto& record : records) {
        if (named.contains(record.file.path)) continue;
        if (record.file.change_type == sc::ChangeType::Deleted) {
            result.intents.push_back({record.file.path, std::nullopt, sc::modification_action::Delete{}});
        } else {
            // The default takes their side, by strategy rather than by content.
            result.intents.push_back(
                {record.file.path, record.file.old_path,
                 sc::modification_action::AddOrUpdate{
                     sc::content_source::ConflictFromConflictData{sc::ResolutionStrategy::Theirs}}});
        }
        named.insert(record.file.path);
        ++result.added;
    }
    return result;
}

}  // namespace git_logic::sequencer
