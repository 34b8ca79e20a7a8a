#pragma once
// git's check_connected for what a transfer brought: before any reference moves, every new tip
// must reach only objects the object database has. The walk goes through the objects of the packs
// the transfer wrote (those not there before it); an object that was stored before the transfer is
// taken as complete, as git takes what its references reach. Commits, trees and tags are read
// from their raw bytes (a commit libgit2 refuses to parse still names its tree and parents);
// gitlinks name commits of another repository and are not followed.
//
// A fetch calls it between the download and the reference updates; a clone between its download
// and its checkout.
#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git_logic/operations/cancellation_flag.hpp"

namespace git_logic::remotes {

// The pack indexes (.idx paths) in the repository's object folder now: taken before a transfer,
// it tells the packs the transfer wrote.
std::vector<std::string> pack_indexes(git_repository& repo);

struct Connectivity {
    bool cancelled = false;
    // What the first missing object is and how it was reached ("blob <id> (a.txt in tree <id>)");
    // nothing when every tip is connected.
    std::optional<std::string> missing;
};

// Walks every tip in `tips`; the cancellation flag is read between objects.
Connectivity check_connected(git_repository& repo, const std::vector<git_oid>& tips,
                             const std::vector<std::string>& packs_before, const operations::CancellationFlag& cancel);

// The tips a fetch of `refspecs` from `remote` (connected, or disconnected after its download)
// brings: every listed reference a refspec's source matches (stored or named in FETCH_HEAD only),
// and the listed tags the fetch follows (`tags` AUTO: those the object database has) or fetches
// (ALL: every one).
std::vector<git_oid> fetched_tips(git_repository& repo, git_remote* remote, const std::vector<std::string>& refspecs,
                                  git_remote_autotag_option_t tags);

// The objects every reference of `repo` names (a symbolic one resolved): the new tips of a
// repository that a clone has just fetched into, where every reference is new.
std::vector<git_oid> reference_tips(git_repository& repo);

// git's words for a failed check: "<url> did not send all necessary objects", then what was
// missing.
std::string missing_objects_text(const std::string& url, const std::string& missing);

// A fetch's failed check: missing_objects_text, and that nothing was updated.
std::string unconnected_text(const std::string& url, const std::string& missing);

}  // namespace git_logic::remotes
