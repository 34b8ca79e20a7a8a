#pragma once
// Continuing a paused in-memory replay: the user's resolutions plus one intent for every
// other change the replayed commit makes, taken from the conflict records.
#include <span>
#include <vector>

#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::sequencer {

struct ContinuationIntents {
    std::vector<shared_contracts::FileModificationIntent> intents;  // the user's first, in order
    std::size_t added = 0;                                          // how many came from the records
};

// For every record whose path no user intent names: Delete when the record is a deletion,
// otherwise the theirs side of the conflict data (the merged blob of a clean change) with the
// record's old path, so a clean rename removes the old entry.
ContinuationIntents complete_intents_from_conflict_records(
    std::span<const shared_contracts::FileModificationIntent> user_intents, const ConflictFileRecords& records);

}  // namespace git_logic::sequencer
