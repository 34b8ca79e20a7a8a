#pragma once
// FETCH_HEAD as `git fetch` writes it, so that `git merge FETCH_HEAD` and tools that read it act
// as after git's fetch. libgit2 writes its own only for a named remote (our transfers use an
// anonymous one), keeps just the last refspec's references, leaves followed tags out and shows
// the URL as configured; so the fetch writes none and this writes the file from the fetch's plan.
#include <git2.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

// A reference the remote listed (git_remote_ls), with its object.
struct ListedRef {
    std::string name;
    git_oid oid;
};

// The URL as FETCH_HEAD shows it: user info left out (as git's transport shows a URL), trailing
// slashes and then a trailing ".git" cut off.
std::string fetch_head_url(std::string_view url);

struct FetchRefPlan;

// The lines of FETCH_HEAD for the references of `plan` (fetch_plan.hpp) fetched from `url`, in
// the plan's order: those marked for merge first, then every other one as "not-for-merge"; a
// reference marked for merge that names no commit is not for merge. Its objects must be in the
// repository.
std::string fetch_head_text(git_repository& repo, const FetchRefPlan& plan, std::string_view url);

// What the connected (or just disconnected) `remote` listed.
std::vector<ListedRef> listed_refs(git_remote* remote);

// What the repository itself lists as a remote (`git ls-remote .`): HEAD, then every reference,
// symbolic ones resolved; a reference that names no object is left out.
std::vector<ListedRef> own_listed_refs(git_repository& repo);

// Replaces the FETCH_HEAD of the repository's Git directory (each worktree has its own) whole.
shared_contracts::Result<void> write_fetch_head(git_repository& repo, std::string_view text);

}  // namespace git_logic::remotes
