#include "git_logic/operations/switch_branch.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "git_logic/filters/lfs_status.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/refs/branch_ops.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "shared_contracts/utf8.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

namespace {

spdlog::logger& log() { return operation_logger(kSwitchBranchLogTarget); }

Result<repository::CommitHandle> commit_of(git_repository* repo, const git_oid& oid) {
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo, &oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return repository::CommitHandle(raw);
}

// The local branch a switch to a remote-tracking reference lands on, named as git names the
// branch it makes for it: after the remote's branch the reference stands for through the
// remote's fetch refspecs (refs/remotes/team/x/topic of team/x is refs/heads/topic there, so the
// branch is topic), with that branch as its upstream. Refused as git refuses to set up tracking:
// no remote's fetch refspecs map onto the reference, or those of more than one remote do.
struct TrackingBranch {
    std::string local_ref;
    std::string remote;
    std::string merge;
};

Result<TrackingBranch> tracking_branch_for(git_repository* repo, const std::string& ref) {
    const auto found = remotes::remote_refs_of_tracking_ref(remotes::read_remote_config(*repo), ref);
    if (found.empty())
        return std::unexpected(BackendError::generic(
            fmt::format("cannot set up tracking information; starting point '{}' is not a branch", ref)));
    if (found.size() > 1) {
        std::string remotes;
        for (const auto& match : found) remotes += (remotes.empty() ? "" : ", ") + match.remote;
        return std::unexpected(BackendError::generic(fmt::format(
            "not tracking: ambiguous information for ref '{}': the fetch refspecs of the remotes {} all map onto "
            "it. Make different remotes' fetch refspecs map into different tracking namespaces.",
            ref, remotes)));
    }
    const auto& match = found.front();
    if (!shared_contracts::is_local_branch_ref(match.ref) || match.ref.size() == std::string_view("refs/heads/").size())
        return std::unexpected(BackendError::generic(
            fmt::format("cannot set up tracking information; '{}' stands for '{}' of the remote '{}', which is not a "
                        "branch",
                        ref, match.ref, match.remote)));
    // The local branch takes the remote branch's name: refs/heads/topic there is refs/heads/topic here.
    return TrackingBranch{match.ref, match.remote, match.ref};
}

// The local tracking branch's commit: the existing branch's, or that of a new branch at the
// remote branch's commit with the remote branch as its upstream.
// The commit of the local branch `local_ref` when it exists already (the switch then takes it as
// it is, as git does), else none.
Result<std::optional<ObjectId>> existing_local_branch(git_repository* repo, const std::string& local_ref) {
    const std::string short_name(shared_contracts::branch_short_name(local_ref));
    git_reference* raw_local = nullptr;
    if (git_branch_lookup(&raw_local, repo, short_name.c_str(), GIT_BRANCH_LOCAL) != 0) {
        git_error_clear();
        return std::optional<ObjectId>{};
    }
    repository::ReferenceHandle local(raw_local);
    repository::write_ops_logger().info("Local branch '{}' already exists, using existing branch", local_ref);
    git_object* raw_commit = nullptr;
    if (const int rc = git_reference_peel(&raw_commit, local.get(), GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::ObjectHandle commit(raw_commit);
    return std::optional<ObjectId>(ObjectId::from_git_oid(*git_object_id(commit.get())));
}

// The local branch of a remote-tracking one, made at `commit_id` (the remote branch's commit),
// with its upstream.
Result<void> create_local_tracking_branch(git_repository* repo, const shared_contracts::BranchRef& remote_ref,
                                          const TrackingBranch& tracking, const ObjectId& commit_id) {
    auto& wlog = repository::write_ops_logger();
    const std::string& local_name = tracking.local_ref;
    const std::string short_name(shared_contracts::branch_short_name(local_name));
    const std::string remote_name(shared_contracts::branch_display_name(remote_ref.name));
    wlog.info("Creating local tracking branch from remote '{}' for branch '{}'", remote_name, local_name);
    if (auto r = refs::create_local_branch(repo, short_name, commit_id,
                                                fmt::format("Failed to create local branch '{}'", local_name));
        !r)
        return std::unexpected(r.error());
    // The upstream is a convenience: the switch goes on without it.
    if (auto tracked = refs::set_upstream(repo, short_name, tracking.remote, tracking.merge); !tracked)
        wlog.warn("No upstream set for '{}': {}", local_name, tracked.error().display());
    wlog.info("Created local tracking branch '{}' from '{}'", local_name, remote_name);
    return {};
}

}  // namespace

Result<SwitchBranchPlan> SwitchBranchOperation::prepare(const ExecutionContext&) && {
    log().debug("Switch-branch: Preparing plan to switch to branch ref: {}", shared_contracts::debug_string(branch_ref));
    log().info("Switch-branch: Plan prepared");
    return SwitchBranchPlan{std::move(branch_ref)};
}

Result<ExecutionOutcome<SwitchBranchOperation::State>> SwitchBranchOperation::execute(const ExecutionContext& context,
                                                                                    State state) {
    git_repository* repo = &context.repo;
    const shared_contracts::BranchRef& branch_ref = state->branch_ref;
    const std::string debug_ref = shared_contracts::debug_string(branch_ref);
    log().debug("Switch-branch: Executing plan to switch to '{}'", debug_ref);
    const bool remote_tracking = !shared_contracts::is_local_branch_ref(branch_ref.name);
    const std::string display(shared_contracts::branch_display_name(branch_ref.name));

    git_reference* raw_head = nullptr;
    if (const int rc = git_repository_head(&raw_head, repo); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::ReferenceHandle head(raw_head);
    // A remote-tracking reference names its local branch through the configuration, as it is now.
    std::optional<TrackingBranch> tracking;
    if (remote_tracking) {
        auto found = tracking_branch_for(repo, branch_ref.name);
        if (!found) return std::unexpected(std::move(found.error()));
        tracking = std::move(*found);
    }
    const std::string local_ref = tracking ? tracking->local_ref : branch_ref.name;
    if (const char* head_name = git_reference_name(head.get());
        head_name != nullptr && shared_contracts::is_valid_utf8(head_name) && local_ref == head_name) {
        log().info("Branch '{}' is already checked out", local_ref);
        return execution_outcome::Cancelled{};
    }
    // Asked before any file is written, attached HEAD or detached: libgit2 checks the other
    // worktrees only when it attaches a symbolic HEAD, and only after the checkout.
    if (const auto elsewhere = refs::worktree_using_branch(repo, local_ref))
        return std::unexpected(BackendError::generic(fmt::format("'{}' is already checked out at '{}'",
                                                                 shared_contracts::branch_short_name(local_ref),
                                                                 elsewhere->string())));

    git_oid target_oid{};
    if (const int rc = git_reference_name_to_id(&target_oid, repo, branch_ref.name.c_str()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    auto target_commit = commit_of(repo, target_oid);
    if (!target_commit) return std::unexpected(target_commit.error());

    ObjectId commit_to_check_out = ObjectId::from_git_oid(target_oid);
    std::optional<ObjectId> existing_local;
    if (tracking) {
        auto existing = existing_local_branch(repo, tracking->local_ref);
        if (!existing) return std::unexpected(existing.error());
        existing_local = *existing;
        if (existing_local) commit_to_check_out = *existing_local;
    }
    log().info("Switch-branch: Switching to branch '{}'", debug_ref);
    repository::send_progress_value(context.status_sender, context.metadata,
                                   fmt::format("Checking out files for branch '{}'", display));
    // The workspace is checked under the index lock, before any file or reference is written;
    // HEAD moves while the lock is held, and a refused move puts the files back.
    // A filter process is told the branch and its commit, as `git switch <branch>` tells it; a new
    // local branch made from a remote-tracking one is named by that one, as git's guess names it.
    const std::string& told_ref = tracking && !existing_local ? branch_ref.name : local_ref;
    auto checkout = worktree::begin_checkout(repo, commit_to_check_out,
                                              filters::CheckoutMetadata::of_ref(told_ref, commit_to_check_out),
                                              context.status_sender, context.metadata, kDirtyWorkspaceRefusal,
                                              &context.cancel_flag);
    if (!checkout) {
        // A cancellation that stopped the writes put every file back: the switch did not happen.
        if (worktree::is_write_cancelled(checkout.error())) {
            log().info("Switch-branch: Cancelled while the files were written; they were put back");
            return execution_outcome::Cancelled{};
        }
        return std::unexpected(checkout.error());
    }
    if (tracking && !existing_local) {
        if (auto created = create_local_tracking_branch(repo, branch_ref, *tracking, commit_to_check_out); !created)
            return std::unexpected(checkout->put_back_after(created.error()));
    }
    if (auto r = refs::attach_head(repo, local_ref, fmt::format("Failed to set HEAD to branch '{}'", local_ref));
        !r)
        return std::unexpected(checkout->put_back_after(r.error()));
    if (auto r = checkout->complete(fmt::format("Switched to branch '{}'", display)); !r) return std::unexpected(r.error());
    repository::send_progress_value(context.status_sender, context.metadata,
                                   fmt::format("Successfully switched to branch '{}'", display));
    log().info("Switch-branch: Successfully switched to branch '{}'", debug_ref);
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
