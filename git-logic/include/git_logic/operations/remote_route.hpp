#pragma once
// Where a fetch or a push goes, resolved when the operation runs from the configuration as it
// is then (read_ops/remote_routes.hpp), and the libgit2 remote a transfer uses: an anonymous
// one for exactly the URL resolved here, so that libgit2 neither looks the remote's
// configuration up again (by pattern, which keeps memory in libgit2 1.5) nor picks another URL.
#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git_logic/operations/remote_transfer.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::operations {

struct FetchRoute {
    std::string remote_name;             // "" when there is nothing to fetch (a local upstream ".")
    std::string url;                     // the first url, rewritten by insteadOf
    std::vector<std::string> refspecs;   // remote.<name>.fetch
    git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;  // remote.<name>.tagOpt
    bool prune = false;                  // remote.<name>.prune, else fetch.prune
    // HEAD's branch has an upstream (branch.<name>.remote and branch.<name>.merge), and, when
    // that remote is this one, every branch.<name>.merge value: the references FETCH_HEAD marks
    // for merge, as `git fetch` marks them.
    bool head_has_upstream = false;
    std::vector<std::string> merge;
};

// The remote `requested` (git fetch <remote>), or with "" the current branch's (git fetch):
// branch.<name>.remote, else the only remote, else origin. Errors: Generic
// "Remote '<name>' not found: ..." when no such remote is configured.
shared_contracts::Result<FetchRoute> resolve_fetch_route(git_repository& repo, const std::string& requested);

struct PushRoute {
    std::string remote_name;
    std::vector<std::string> urls;        // every push URL, in order (git pushes to each)
    std::string local_branch;             // short name of HEAD's branch
    std::string destination;              // full reference name on the remote
    bool forced_by_refspec = false;       // the remote.<name>.push refspec that maps it forces
    std::optional<std::string> tracking;  // the remote-tracking reference of the destination
};

// The push of HEAD's branch to `requested` (git push <remote> <branch>), or with "" to the
// branch's push remote (branch.<name>.pushRemote, remote.pushDefault, branch.<name>.remote,
// else the only remote, else origin); the destination through remote.<name>.push when a
// refspec there maps the branch, else the same name. Refused as git refuses: no branch
// (detached or unborn HEAD), a local upstream "." as the push remote, no push destination.
shared_contracts::Result<PushRoute> resolve_push_route(git_repository& repo, const std::string& requested);

// An anonymous remote of the repository for `url` (no configuration is read or written).
shared_contracts::Result<RemotePtr> transfer_remote(git_repository& repo, const std::string& url);

}  // namespace git_logic::operations
