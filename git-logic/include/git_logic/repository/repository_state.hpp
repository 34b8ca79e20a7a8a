#pragma once
// The repository state (merge, revert, cherry-pick, rebase, bisect) as the view shows it.
#include <git2.h>

#include "shared_contracts/read_results.hpp"

namespace git_logic::repository {

inline constexpr const char* kBisectTitle = "Bisect in Progress";
inline constexpr const char* kBisectDescription =
    "A `git bisect` operation is active. This client does not support bisect. "
    "Please resolve the bisection from your terminal.";

// Never fails: unknown libgit2 states count as clean.
shared_contracts::GitRepoState map_repository_state(git_repository* repository);

}  // namespace git_logic::repository
