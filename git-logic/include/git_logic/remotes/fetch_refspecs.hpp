#pragma once
// The refspecs a fetch hands libgit2, and the pruning after it, with the route's refspecs read
// as git reads them (refspec_names.hpp): libgit2 1.5 refuses a negative refspec
// ("'^refs/heads/topic' is not a valid refspec", failing every fetch) and writes a short
// destination under refs/heads/ ("heads/main" as refs/heads/heads/main), so neither reaches it.
#include <git2.h>

#include <string>
#include <vector>

#include "git_logic/remotes/fetch_head.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

// The fetch refspecs `refspecs` (remote.<name>.fetch) as libgit2 takes them, for a remote that
// listed `listed`: negative refspecs left out and applied here: while there is one, a pattern
// refspec becomes one refspec per listed reference it takes that no negative refspec takes out,
// and a single reference they take out is left out; a single reference's destination is
// written in full (git's get_local_ref). One libgit2 cannot parse is passed on as it is, for
// libgit2 to report.
std::vector<std::string> transfer_fetch_refspecs(const std::vector<std::string>& refspecs,
                                                 const std::vector<ListedRef>& listed);

// The tags git's fetch follows although a negative refspec took out what they name: git picks
// the tags to follow (tags of tips it will fetch that the repository lacks by name) before it
// applies negative refspecs, so a tag of an excluded branch's tip still comes, with its
// objects. As refspecs of their own ("refs/tags/t:refs/tags/t"); none without a negative refspec.
std::vector<std::string> tags_of_excluded_tips(git_repository& repo, const std::vector<std::string>& refspecs,
                                               const std::vector<ListedRef>& listed);

// git fetch --prune: every local reference a positive refspec of `refspecs` stores into whose
// source the remote no longer lists (`listed`) is deleted, unless a negative refspec takes that
// source out (git keeps it then); symbolic references stay. The names deleted, in order.
shared_contracts::Result<std::vector<std::string>> prune_stale_refs(git_repository& repo,
                                                                    const std::vector<std::string>& refspecs,
                                                                    const std::vector<ListedRef>& listed);

}  // namespace git_logic::remotes
