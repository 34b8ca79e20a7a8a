#pragma once
// Resolving a command-line revision (an id, a branch, HEAD~3, ...) to a commit id.
#include <git2.h>

#include <optional>
#include <string>

#include "shared_contracts/object_id.hpp"

namespace bench {

// Prints the reason on standard error and returns nothing when the revision names no commit.
std::optional<shared_contracts::ObjectId> resolve_commit(git_repository* repository, const std::string& revision);

}  // namespace bench
