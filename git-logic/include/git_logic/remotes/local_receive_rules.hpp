#pragma once
// The rules git's receive-pack keeps for the receiving repository, for a push that libgit2
// writes straight into a repository on this computer (its local transport runs no
// receive-pack). Kept as receive-pack keeps them, from the receiving repository's
// configuration (every level, as receive-pack reads it):
// - receive.denyNonFastForwards: an update of a branch (refs/heads/) that is not a
//   fast-forward is refused, forced or not ("non-fast-forward");
// - receive.denyDeletes: the deletion of a branch is refused ("deletion prohibited");
// - receive.maxInputSize: a pack larger than it is refused ("unpacker error"); the pack is
//   the one libgit2 sends, built and counted before anything is written.
// Checks that cannot be made here are refused naming the setting: receive.fsckObjects (or
// transfer.fsckObjects) would check every object the push sends.
// - receive.denyCurrentBranch: in a repository with a working tree, an update of a branch a
//   worktree there has checked out is refused ("branch is currently checked out", with git's
//   words when the setting is unset), unless it is warn, ignore or false; with updateInstead
//   the push writes that working tree's files as git does (local_push_write.hpp), and is
//   refused naming the setting where the branch is checked out in another worktree.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

namespace git_logic::remotes {

struct LocalPushUpdate {
    std::string source;             // the pushed reference, e.g. refs/heads/topic
    std::string destination;        // the reference written in the receiving repository
    std::optional<git_oid> new_id;  // nothing: the destination is deleted
};

// The refusal of `update` pushed from `pushing` into the repository at `target` (a folder, as
// local_push_target gives it), in git's words ("[remote rejected] topic -> main
// (non-fast-forward)", then why and the setting), or nothing when the push may go ahead.
std::optional<std::string> local_receive_refusal(git_repository& pushing, const std::string& target,
                                                 const LocalPushUpdate& update);

// Whether a push of `destination` into `receiving` writes its checked-out files too
// (receive.denyCurrentBranch updateInstead, the branch checked out in its own working tree).
bool updates_checked_out_files(git_repository* receiving, const std::string& destination);

// Every commit a reference of `receiving` names (through tags) that `pushing` has, hidden from
// `walk`: a pack built from it leaves out what they reach.
void hide_receiving_tips(git_revwalk* walk, git_repository& pushing, git_repository* receiving);

}  // namespace git_logic::remotes
