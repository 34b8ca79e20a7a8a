#pragma once
// One file of a paused in-memory conflict, as the conflict extraction produces it after a
// replay's three-way merge. The operation keeps the list while it waits for the user; the
// conflict diff reads one record, and the continuation rebuilds the commit from them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::sequencer {

struct ConflictFileRecord {
    // Path, change kind, conflict status and side sizes. A conflicted record has the
    // `Conflicted` status; a file the replayed commit changes cleanly has `Unconflicted`
    // (a clean rename carries its earlier path in `old_path`).
    shared_contracts::ChangedFile file;
    // The merged file with conflict markers (raw bytes): only for text conflicts whose three
    // sides all exist.
    std::optional<std::string> merged_content;
    // The blob of the path on each side: ancestor = the replayed commit's old parent,
    // ours = the new parent, theirs = the replayed commit. For an unconflicted record
    // `theirs_id` is the blob the merge produced for the path (the replayed change merged
    // with the new parent's), which is what the continuation writes.
    std::optional<shared_contracts::ObjectId> ancestor_id;
    std::optional<shared_contracts::ObjectId> ours_id;
    std::optional<shared_contracts::ObjectId> theirs_id;
    // The file mode of each side's entry (0100644, 0100755, 0120000, 0160000), present with its
    // id: the continuation writes the chosen side's mode, so a link stays a link, an
    // executable stays executable and a submodule stays a submodule.
    std::optional<std::uint32_t> ancestor_mode;
    std::optional<std::uint32_t> ours_mode;
    std::optional<std::uint32_t> theirs_mode;

    friend bool operator==(const ConflictFileRecord&, const ConflictFileRecord&) = default;
};

using ConflictFileRecords = std::vector<ConflictFileRecord>;

}  // namespace git_logic::sequencer
