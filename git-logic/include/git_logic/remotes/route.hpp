#pragma once
// Where a branch's fetch and push go, resolved from the configuration (remote_config.hpp) as git
// resolves it, at the moment the operation runs. Nothing here parses a remote out of a reference
// name.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/remotes/remote_config.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

// `text` parsed as a fetch (or push) refspec; nothing for a negative refspec ("^...") or one
// libgit2 cannot parse.
repository::RefspecHandle parsed_refspec(std::string_view text, bool fetch);

// `name` through the refspec, source to destination (or back with `reverse`); nothing when it
// does not match.
std::optional<std::string> refspec_transformed(const git_refspec& spec, std::string_view name, bool reverse);

// `url` rewritten by the longest matching url.<base>.insteadOf prefix (pushInsteadOf when
// `push`), or unchanged.
std::string rewritten_url(const RemoteConfig& config, std::string_view url, bool push);

// The URL a fetch from `remote` uses: the first url, rewritten; nothing when it has none.
std::optional<std::string> fetch_url(const RemoteConfig& config, const RemoteSettings& remote);

// The URLs a push to `remote` goes to, each in turn: the pushurl entries (insteadOf applied);
// without any, the urls that a pushInsteadOf rewrites (rewritten), and when none does, every
// url (insteadOf applied).
std::vector<std::string> push_urls(const RemoteConfig& config, const RemoteSettings& remote);

// The remote-tracking reference of the remote's reference `remote_ref` (through its fetch refspecs).
std::optional<std::string> tracking_ref(const RemoteSettings& remote, std::string_view remote_ref);

// The remote whose fetch refspecs map onto the local reference `ref` (a remote-tracking branch);
// when several do, the one whose refspec names it most closely (refs/remotes/team/x/main
// belongs to team/x rather than team).
const RemoteSettings* remote_of_tracking_ref(const RemoteConfig& config, std::string_view ref);

// The references of remotes that the local reference `ref` stands for, as git finds them when a
// branch starts from `ref`: for each remote, in configuration order, the first fetch refspec whose
// destination matches `ref`, mapped back (refs/remotes/team/x/topic is refs/heads/topic of
// team/x; with team's +refs/heads/*:refs/remotes/team/* it is also refs/heads/x/topic of team).
struct RemoteRefOfTracking {
    std::string remote;
    std::string ref;
};
std::vector<RemoteRefOfTracking> remote_refs_of_tracking_ref(const RemoteConfig& config, std::string_view ref);

// A branch's upstream: branch.<name>.remote and the FIRST branch.<name>.merge, and the local
// reference that stands for it: the merge reference itself for the remote ".", else the merge
// reference through the remote's fetch refspecs (nothing when the remote is not configured or
// no refspec maps it).
struct UpstreamSetting {
    std::string remote;
    std::string merge;
    std::optional<std::string> ref;
    bool is_local() const { return remote == "."; }
};
std::optional<UpstreamSetting> upstream_of(const RemoteConfig& config, std::string_view branch);

// The remote a fetch of `branch` (nothing: detached HEAD) goes to: branch.<name>.remote, else
// the only remote, else "origin". It may name no configured remote, or be ".".
std::string fetch_remote_name(const RemoteConfig& config, std::optional<std::string_view> branch);

// The remote a push of `branch` goes to: branch.<name>.pushRemote, remote.pushDefault, then as
// fetch_remote_name.
std::string push_remote_name(const RemoteConfig& config, std::optional<std::string_view> branch);

// What a push names: the remote alone (`git push [<remote>]`: push.default decides where the
// branch goes) or the branch as well (`git push -u <remote> <branch>`, a publish).
enum class PushNaming { RemoteOnly, Branch };

// The reference a push of the local `local_ref` updates on `remote` through remote.<name>.push,
// as git maps it: the first refspec whose source names it (a pattern, the full name, a short
// name, or HEAD), a short destination under the source's kind (refs/heads/, refs/tags/);
// nothing when none maps it, or, for a push that does not name the branch, when a negative
// refspec there takes it out (git applies them only then). `forced` says whether that
// refspec forces.
struct PushDestination {
    std::string ref;
    bool forced = false;
    std::string written;         // the destination as the refspec writes it (short or full)
    std::string source_written;  // the source as the refspec writes it ("HEAD", "main", ...)
};
std::optional<PushDestination> push_destination(const RemoteSettings& remote, std::string_view local_ref,
                                                PushNaming naming);

struct FetchRoute {
    std::string remote_name;             // "." for the repository itself (a local upstream)
    std::string url;                     // the first url, rewritten by insteadOf ("." for ".")
    std::vector<std::string> refspecs;   // remote.<name>.fetch
    git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;  // remote.<name>.tagOpt
    bool prune = false;                  // remote.<name>.prune, else fetch.prune
    // HEAD's branch has an upstream (branch.<name>.remote and branch.<name>.merge), and, when
    // that remote is this one, every branch.<name>.merge value: the references FETCH_HEAD marks
    // for merge, as `git fetch` marks them.
    bool head_has_upstream = false;
    std::vector<std::string> merge;
    bool is_local() const { return remote_name == "."; }
};

// The remote `requested` (git fetch <remote>), or with "" the current branch's (git fetch):
// branch.<name>.remote, else the only remote, else origin; "." is the repository itself, with
// no refspecs. Errors: Generic "Remote '<name>' not found: ..." when no such remote is configured.
shared_contracts::Result<FetchRoute> resolve_fetch_route(git_repository& repo, const std::string& requested);

// Where `git push <remote>` with no refspec sends the branch `branch` (short name) when the
// remote has no push refspecs, by push.default: the full name on the remote, or git's refusal
// (Generic): "nothing" refuses; "current" and "matching" send it to the same name (matching only
// the current branch: `note` says so); "upstream" to its upstream's merge reference, refused when
// `remote` is not the upstream's remote; "simple" (and unset) to the same name, refused on the
// upstream's remote unless the upstream has that same name. "upstream" and "simple" refuse a
// branch without an upstream, or with several merge values, on the upstream's remote.
shared_contracts::Result<std::string> default_push_destination(const RemoteConfig& config, const std::string& remote,
                                                               const std::string& branch, std::string* note);

struct PushRoute {
    std::string remote_name;
    std::vector<std::string> urls;        // every push URL, in order (git pushes to each)
    std::string local_branch;             // short name of HEAD's branch
    std::string destination;              // full reference name on the remote, before it lists its own
    // The destination as written (a short one is matched against what the remote lists when the
    // push runs, push_ref_update.hpp), and the source as a refspec writes it ("" : the branch).
    std::string destination_written;
    std::string source_written;
    std::vector<std::string> fetch_refspecs;  // remote.<name>.fetch: the tracking reference of where it lands
    bool forced_by_refspec = false;       // the remote.<name>.push refspec that maps it forces
    std::optional<std::string> tracking;  // the remote-tracking reference of the destination
    std::string note;                     // what the user should know of where it goes, or ""
};


// The push of HEAD's branch to `requested`, or with "" to the branch's push remote
// (branch.<name>.pushRemote, remote.pushDefault, branch.<name>.remote, else the only remote,
// else origin); with remote.<name>.push set, where it maps the branch (push.default is not
// read, as git does not read it), else the same name when the push names the branch, else
// refused: nothing of the branch goes where git would send only what those refspecs map;
// without it, the same name when the push names the branch, else by push.default
// (default_push_destination). Refused as git refuses: no branch (detached or unborn HEAD), a
// local upstream "." as the push remote, no push destination, push.default's refusals.
shared_contracts::Result<PushRoute> resolve_push_route(git_repository& repo, const std::string& requested,
                                                       PushNaming naming = PushNaming::RemoteOnly);

}  // namespace git_logic::remotes
