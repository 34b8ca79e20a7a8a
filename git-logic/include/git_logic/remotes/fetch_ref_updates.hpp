#pragma once
// What a fetch does to each local reference of its plan (fetch_plan.hpp), decided as git's
// update_local_ref decides it, and applied here in one reference transaction once the pack is
// known to be connected: a new reference is stored; a changed one moves when the update is a
// fast-forward or its refspec is forced, and is rejected as "non-fast-forward" otherwise; an
// existing tag moves only when forced, and is rejected as "would clobber existing tag"
// otherwise; a reference that holds what the remote lists is left alone. Prune deletes the
// plan's stale references, never a branch some worktree has checked out (rejected).
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/remotes/fetch_plan.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::remotes {

struct RefUpdate {
    enum class Kind { UpToDate, New, FastForward, Forced, TagUpdate, Pruned, Rejected };
    Kind kind = Kind::UpToDate;
    std::string remote;             // the remote's name of it; "" for a pruned reference
    std::string local;              // the local reference
    std::optional<git_oid> old_id;  // nothing: it did not exist
    std::optional<git_oid> new_id;  // nothing: it is deleted
    std::string reason;             // why it was rejected
    bool lands() const { return kind != Kind::UpToDate && kind != Kind::Rejected; }
};

// The outcome of every reference of `plan` that stores somewhere, pruned ones first; the objects
// the plan names must be in the repository.
shared_contracts::Result<std::vector<RefUpdate>> decide_ref_updates(git_repository& repo, const FetchRefPlan& plan);

// Applies every update that lands, in one transaction: each reference locked and found still at
// the value the decision saw (else nothing moves), then all written, with the reflog message
// "<reflog_prefix>: <git's action>". Where a pruned reference stands in the way of a new one
// (refs/remotes/origin/a pruned, refs/remotes/origin/a/b new), the pruning is its own transaction
// first, as git prunes before it stores.
shared_contracts::Result<void> apply_ref_updates(git_repository& repo, const std::vector<RefUpdate>& updates,
                                                 std::string_view reflog_prefix);

// The line git's fetch prints for an update: " ! [rejected]  topic -> origin/topic (non-fast-forward)",
// "   1234567..89abcde  main -> origin/main", " * [new tag]  v1 -> v1", " - [deleted]  (none) -> origin/old".
std::string update_line(const RefUpdate& update);

// The failure of a fetch some of whose references were rejected: every rejected one by name
// with its reason, then what did land.
std::string rejected_updates_text(std::string_view url, const std::vector<RefUpdate>& updates);

}  // namespace git_logic::remotes
