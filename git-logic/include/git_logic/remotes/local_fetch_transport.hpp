#pragma once
// Fetches from a repository on this computer (a folder path or a file:// URL) go through
// libgit2's local transport, with the pack built here instead (local_fetch_pack.hpp): libgit2
// 1.5 packs every reference the source lists, each annotated tag with all it reaches, and fails
// the whole fetch ("object is not a committish") when a reference of the fetching repository
// names something other than a commit, such as a tag of a blob or of a tree (the git project's
// own repository has one), and fails it too on the first reference name git refuses. Here the
// pack holds what git's would: the wanted references' objects that the fetching repository
// lacks, written as the source stores them (reused_pack.hpp); and a fetch's listing is read here (local_listing.hpp). Negotiation, pushes and every
// other remote are libgit2's own.
#include <git2.h>

namespace git_logic::remotes {

// A git_transport_cb for the remote callbacks: a transport for a remote whose URL names a
// repository on this computer; for any other remote it makes none (libgit2 then picks its own).
int local_fetch_transport(git_transport** out, git_remote* owner, void* payload);

}  // namespace git_logic::remotes
