#pragma once
// Which references a fetch takes and where each goes, decided here in one plan as git's fetch
// decides it (get_ref_map), before anything is downloaded: refspec by refspec (a single
// reference's source found as git's find_ref_by_name_abbrev finds it, its short destination
// expanded as get_local_ref; a pattern expanded over every listed name, never onto a local
// symbolic reference), the merge references of HEAD's branch, then the tags (every one with
// tagOpt --tags, else the ones git follows), negative refspecs applied, two sources for one
// destination refused. A destination outside refs/ (or one git refuses as a name) is dropped
// with git's "Ignoring funny ref" warning. The stale references prune deletes come from the same
// plan. libgit2 only transports the pack; it decides none of this.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/remotes/fetch_head.hpp"
#include "git_logic/remotes/route.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

struct PlannedRef {
    std::string remote;                // the remote's name of it ("refs/heads/main", "HEAD")
    git_oid oid{};                     // what the remote listed it at
    std::optional<std::string> local;  // where it is stored; nothing: FETCH_HEAD alone
    bool force = false;                // its refspec is forced ("+")
    bool merge = false;                // FETCH_HEAD marks it for merge (if it names a commit)
};

struct FetchRefPlan {
    std::vector<PlannedRef> refs;    // in git's order: refspec by refspec, merge references, tags
    std::vector<std::string> stale;  // what prune deletes (with prune on), in the repository's order
    bool follows_tags = false;       // tagOpt unset and some refspec stores what it takes
};

// The plan for a fetch of `route` from a remote that listed `listed` (funny names already taken
// out). Fails as git's fetch dies before anything changes, each a refusal in git's words: an
// invalid refspec ("invalid refspec '<text>'"), a single-reference refspec whose source the
// remote does not have ("couldn't find remote ref <source>"), two references for one local name
// ("Cannot fetch both <a> and <b> to <local>"), and a destination that is a branch some worktree
// has checked out ("refusing to fetch into branch '<ref>' checked out at '<folder>'"). A funny
// destination is logged as a warning of `log_target`.
shared_contracts::Result<FetchRefPlan> plan_fetch_refs(git_repository& repo, const FetchRoute& route,
                                                       const std::vector<ListedRef>& listed, const char* log_target);

// After the download, the tags git's fetch backfills: listed tags that no local reference and no
// entry of the plan names, that no negative refspec takes out, and whose object the repository
// now has; appended by name. Nothing unless the plan follows tags.
void add_backfilled_tags(git_repository& repo, const FetchRoute& route, const std::vector<ListedRef>& listed,
                         FetchRefPlan& plan);

// What libgit2 must ask the server for: a source of each object the plan names that the
// repository lacks, one per object, as a refspec that stores nothing.
std::vector<std::string> download_refspecs(git_repository& repo, const FetchRefPlan& plan);

// git's prettify_refname: "refs/heads/", "refs/tags/" and "refs/remotes/" left off.
std::string_view shown_ref_name(std::string_view name);

}  // namespace git_logic::remotes
