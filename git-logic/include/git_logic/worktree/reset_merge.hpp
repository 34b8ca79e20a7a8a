#pragma once
// Moving HEAD to a commit the way `git reset --merge` does: uncommitted work that the move does
// not concern stays in place.
#include <git2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/filters/checkout_metadata.hpp"
#include "git_logic/worktree/write_cancellation.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::worktree {

// Restores, in the index and the working tree, exactly the paths that are conflicted, whose
// index entry differs from HEAD, or that differ between HEAD and `target`; then moves HEAD (the
// branch it names, or a detached HEAD) to `target` with the reflog message, unless it is there
// already. Unstaged edits of other paths and untracked files are kept.
//
// Refused before anything changes, as git refuses: a restored path (not conflicted) whose
// working-tree file has changes that are not in the index, and an untracked file standing
// where `target` has a file (a folder there gives way when it holds only files the reset
// removes, or ignored ones).
//
// With `attach_to` (a local branch that already names `target`), HEAD is attached to that branch
// instead: one write of HEAD takes a detached HEAD back onto its branch. `before_head_moves` runs
// once the index is written, just before HEAD moves; its failure ends the reset there.
// A filter process is told `told` of every file it smudges (the caller's: the commit, and the
// branch where the git command it stands for names one). With `cancel` (the operation's), the
// writes stop once it is set, before the index is written: what was written is put back, HEAD
// stays, and the failure is `write_cancelled()`.
shared_contracts::Result<void> reset_merge(git_repository* repository, const shared_contracts::ObjectId& target,
                                           const filters::CheckoutMetadata& told, std::string_view reflog_message,
                                           const std::optional<std::string>& attach_to = std::nullopt,
                                           const std::function<shared_contracts::Result<void>()>& before_head_moves = {},
                                           WriteCancellation cancel = nullptr);

}  // namespace git_logic::worktree
