#pragma once
// A fetch never stores into a branch that a worktree has checked out: git refuses such a fetch
// before it changes anything, whether or not the branch would move, so that no worktree's HEAD,
// index and files stop agreeing behind its back.
#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git_logic/remotes/fetch_head.hpp"

namespace git_logic::remotes {

// git's refusal, "refusing to fetch into branch '<ref>' checked out at '<folder>'", for the first
// reference the fetch refspecs `refspecs` take from `listed` (refspec by refspec, in the order the
// remote listed them; negative refspecs left out) whose local name is a branch that a worktree of
// the repository has checked out (or is rebasing or bisecting); nothing when there is none.
std::optional<std::string> checked_out_destination_refusal(git_repository& repo,
                                                           const std::vector<std::string>& refspecs,
                                                           const std::vector<ListedRef>& listed);

}  // namespace git_logic::remotes
