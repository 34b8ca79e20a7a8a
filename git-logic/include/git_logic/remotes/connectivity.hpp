#pragma once
// git's check_connected for what a transfer brought: before any reference moves, every new tip
// must reach only objects the object database has, walked as `git rev-list --objects <new tips>
// --not <existing tips>` walks them: what an existing reference reaches is taken as complete,
// everything else is required, wherever it is stored (a pack a refused fetch left behind proves
// nothing). Commits, trees and tags are read from their raw bytes (a commit libgit2 refuses to
// parse still names its tree and parents); gitlinks name commits of another repository and are not
// followed; the parents of commits the shallow file names are not there by design.
//
// A fetch calls it between the download and the reference updates; a clone between its download
// and its checkout.
#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git_logic/operations/cancellation_flag.hpp"

namespace git_logic::remotes {

struct Connectivity {
    bool cancelled = false;
    // What the first missing object is and how it was reached ("blob <id> (a.txt in tree <id>)");
    // nothing when every tip is connected.
    std::optional<std::string> missing;
};

// Walks every tip in `tips` against every tip in `existing` (the repository's references before
// the transfer moves any: reference_tips); the cancellation flag is read between objects.
Connectivity check_connected(git_repository& repo, const std::vector<git_oid>& tips,
                             const std::vector<git_oid>& existing, const operations::CancellationFlag& cancel);

// The objects every reference of `repo` names (a symbolic one resolved).
std::vector<git_oid> reference_tips(git_repository& repo);

// git's words for a failed check: "<url> did not send all necessary objects", then what was
// missing.
std::string missing_objects_text(const std::string& url, const std::string& missing);

// A fetch's failed check: missing_objects_text, and that nothing was updated.
std::string unconnected_text(const std::string& url, const std::string& missing);

}  // namespace git_logic::remotes
