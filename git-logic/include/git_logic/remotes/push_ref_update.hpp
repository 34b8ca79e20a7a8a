#pragma once
// The one reference a push moves, decided here as git decides it, once the remote has listed its
// references: the destination as written (short or full) matched against those references as
// git's match_push_refs matches it (count_refspec_match, then guess_ref), the source against the
// pushing repository's own, and the update's outcome as git's set_ref_status_for_push names it
// (new, fast-forward, forced, up to date, or rejected and why). libgit2 then only sends it.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

// git's count_refspec_match: how many of `refs` the name `pattern` names (by git's refname
// rules), the strong matches (a branch or tag, or the name written in full or from refs/)
// counted before weak ones (other references named short: "y" for refs/remotes/y); `matched`
// is one of them.
struct RefspecMatch {
    int count = 0;
    std::string matched;
};
RefspecMatch count_refspec_match(std::string_view pattern, const std::vector<std::string>& refs);

// The names of the references a connected remote lists, as a push matches against them: no
// "HEAD", no peeled "^{}" entries.
std::vector<std::string> listed_ref_names(git_remote& remote);

// The remote reference the push of the local `source` (refs/heads/...) to `written` updates,
// against the names the remote lists: the one it names, else a full name as written, else the
// name under the source's kind (refs/heads/ or refs/tags/). Refused in git's words ("dst
// refspec z matches more than one", a short name with nothing to put it under).
shared_contracts::Result<std::string> matched_push_destination(std::string_view written, std::string_view source,
                                                               const std::vector<std::string>& remote_refs);

// The source as written in a push refspec ("main", "heads/main", "HEAD") is one reference of
// `repo`, as git's match_explicit_lhs finds it; refused in git's words ("src refspec z matches
// more than one") when it names several.
shared_contracts::Result<void> check_push_source(git_repository& repo, std::string_view written);

enum class PushRefStatus { New, FastForward, Forced, UpToDate, AlreadyExists, FetchFirst, NeedsForce, NonFastForward };

struct PushRefUpdate {
    std::string source;             // refs/heads/<branch>
    std::string destination;        // the full name on the remote
    git_oid new_id{};
    std::optional<git_oid> old_id;  // what the remote listed for the destination
    bool forced = false;
};

// The old id of `destination` among what `remote` lists, if it lists it.
std::optional<git_oid> listed_id(git_remote& remote, std::string_view destination);

// What becomes of `update` as git's set_ref_status_for_push decides it from what `repo` has.
PushRefStatus push_ref_status(git_repository& repo, const PushRefUpdate& update);

bool is_rejection(PushRefStatus status);

// git's line for the update in a push report: "! [rejected] main -> x (already exists)",
// "* [new branch] main -> y", "+ 1234567...89abcde main -> x (forced update)".
std::string push_report_line(const PushRefUpdate& update, PushRefStatus status);

}  // namespace git_logic::remotes
