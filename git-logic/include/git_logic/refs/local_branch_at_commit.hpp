#pragma once
// Naming a commit for the conflict description: a local branch pointing at it and its title.
#include <git2.h>

#include <optional>
#include <string>
#include <utility>

#include "shared_contracts/object_id.hpp"

namespace git_logic::refs {

// (short name of the first local branch whose tip is the commit, the commit's summary).
// Remote-tracking branches never match; failures simply leave a part absent.
std::pair<std::optional<std::string>, std::optional<std::string>> find_local_branch_at_commit(
    git_repository* repository, const std::optional<shared_contracts::ObjectId>& commit);

}  // namespace git_logic::refs
