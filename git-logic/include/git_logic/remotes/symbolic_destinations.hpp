#pragma once
// git's ignore_symref_update: what a pattern fetch refspec would store into a symbolic reference
// of the repository is not fetched at all (neither stored nor written to FETCH_HEAD). A remote
// branch named HEAD (refs/heads/HEAD, through +refs/heads/*:refs/remotes/origin/*) would
// otherwise turn the symbolic refs/remotes/origin/HEAD into a plain reference.
#include <git2.h>

#include <string>
#include <vector>

#include "git_logic/remotes/fetch_head.hpp"

namespace git_logic::remotes {

// For each reference of `listed` that a pattern refspec of `refspecs` stores into a symbolic
// reference of `repo`, a negative refspec taking it out ("^refs/heads/HEAD"), in listed order.
std::vector<std::string> symbolic_destination_exclusions(git_repository& repo, const std::vector<std::string>& refspecs,
                                                         const std::vector<ListedRef>& listed);

}  // namespace git_logic::remotes
