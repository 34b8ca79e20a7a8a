#pragma once
// FETCH_HEAD as `git fetch` writes it, so that `git merge FETCH_HEAD` and tools that read it act
// as after git's fetch. libgit2 writes its own only for a named remote (our transfers use an
// anonymous one), keeps just the last refspec's references, leaves followed tags out and shows
// the URL as configured; so the fetch writes none and this writes the file from the route.
#include <git2.h>

#include <string>
#include <string_view>
#include <vector>

#include "git_logic/remotes/route.hpp"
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

// The references a fetch of `route` takes beyond its refspecs, as git takes them (no local
// reference stores them; FETCH_HEAD lists them for merge): each reference a branch.<name>.merge
// value names that no refspec takes, or the remote's HEAD when the remote has no fetch refspec
// and HEAD's branch no upstream there.
std::vector<std::string> unstored_sources(const FetchRoute& route, const std::vector<ListedRef>& listed);

// The lines of FETCH_HEAD for a fetch of `route` from a remote that listed `listed`: each
// listed reference a fetch refspec takes (refspec by refspec, references by name), then the
// tags: all with tagOpt --tags, else `followed_tags` (the tags the fetch followed). Marked for
// merge, and written first: the references branch.<name>.merge names when HEAD's branch's
// remote is the route's, or with no upstream the one reference of a first refspec that is no
// pattern, and the unstored sources after the rest; every other line is "not-for-merge".
std::string fetch_head_text(const FetchRoute& route, std::vector<ListedRef> listed,
                            const std::vector<std::string>& followed_tags);

// What the connected (or just disconnected) `remote` listed.
std::vector<ListedRef> listed_refs(git_remote* remote);

// What the repository itself lists as a remote (`git ls-remote .`): HEAD, then every reference,
// symbolic ones resolved; a reference that names no object is left out.
std::vector<ListedRef> own_listed_refs(git_repository& repo);

// Replaces the FETCH_HEAD of the repository's Git directory (each worktree has its own) whole.
shared_contracts::Result<void> write_fetch_head(git_repository& repo, std::string_view text);

}  // namespace git_logic::remotes
