#pragma once
// Commits libgit2 refuses to parse (no author, a newline in the author, a bad date, no e-mail,
// written by hand or by old tools) read as `git log` reads them, so that one of them never takes
// the whole history away: each header field that cannot be read is left empty, and the commit's
// details carry its raw header. A commit that cannot be read at all is still one row, saying so.
#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::history {

struct LenientCommit {
    std::int64_t time = 0;                          // the committer time, 0 when it cannot be read
    std::vector<shared_contracts::ObjectId> parents;  // the parent lines that name an object
    std::shared_ptr<const shared_contracts::CachedCommit> record;
    // False when the header could not be read at all (no tree): the parents are not known.
    bool header_read = true;
};

// The commit `id` read from its raw object as git reads it; a commit object whose header cannot
// be read at all (no tree) is a record without parents whose title says so. Nothing when the
// object database cannot read `id` as a commit (missing, corrupt, another type): such a failure
// stays the caller's.
std::optional<LenientCommit> read_lenient_commit(git_repository* repository, const shared_contracts::ObjectId& id);

}  // namespace git_logic::history
