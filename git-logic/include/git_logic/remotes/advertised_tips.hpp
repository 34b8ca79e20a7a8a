#pragma once
// The tips a remote lists are, for a push, only what the pack may leave out: git looks at them
// as objects it has or not. libgit2 1.5 reads each one it has as a whole commit (signatures
// included) to mark what the pack leaves out, and fails the push ("failed to parse signature -
// malformed e-mail") for a commit git takes, such as one whose author has no e-mail.
#include <git2.h>

#include <cstddef>

namespace git_logic::remotes {

// Of what the connected `remote` listed, each tip the repository has that libgit2 cannot read
// whole (a commit, or the commit an annotated tag names) is set aside for the push: its object
// id is zeroed in place, so that the pack only leaves out less (it may carry objects the remote
// has) and the update of that very reference was already planned from the id as listed (the
// push's negotiation runs after libgit2 planned it). The number set aside.
std::size_t set_aside_unreadable_tips(git_remote* remote);

}  // namespace git_logic::remotes
