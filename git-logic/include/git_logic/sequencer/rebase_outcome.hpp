#pragma once
// The result of replaying one commit in memory.
#include <variant>

#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

namespace rebase_outcome {
// The new commit exists in the object database; `commit` is the replayed commit's record with
// the new id, the resulting tree and the new parents (its other display fields are copied).
struct Committed {
    shared_contracts::ObjectId new_commit_id;
    shared_contracts::CachedCommit commit;
    friend bool operator==(const Committed&, const Committed&) = default;
};
// The merge left conflicts; no tree or commit was written.
struct Conflicted {
    ConflictFileRecords files;
    friend bool operator==(const Conflicted&, const Conflicted&) = default;
};
// Replaying would add nothing; the commit was not replayed.
struct Empty {
    shared_contracts::ObjectId skipped_commit_id;
    friend bool operator==(const Empty&, const Empty&) = default;
};
}  // namespace rebase_outcome

using RebaseOutcome = std::variant<rebase_outcome::Committed, rebase_outcome::Conflicted, rebase_outcome::Empty>;

}  // namespace git_logic::sequencer
