#pragma once
// Fetches from a repository on this computer (a folder path or a file:// URL) go through
// libgit2's local transport, with the pack built here instead: libgit2 1.5 leaves out what the
// fetching repository has by walking back from each of its references as from a commit, and
// fails the whole fetch ("object is not a committish") when one of them names something else,
// such as a tag of a blob or of a tree (the git project's own repository has one). Here such
// references leave nothing out, as for git. Listing, negotiation, pushes and every other
// remote are libgit2's own.
#include <git2.h>

namespace git_logic::operations {

// A git_transport_cb for the remote callbacks: a transport for a remote whose URL names a
// repository on this computer; for any other remote it makes none (libgit2 then picks its own).
int local_fetch_transport(git_transport** out, git_remote* owner, void* payload);

}  // namespace git_logic::operations
