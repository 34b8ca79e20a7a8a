/*
 * Moves a branch forward to the commit of another reference, without a merge. Prepare records both
 * commit ids, proves that the target descends from the branch and notes whether HEAD is on it;
 * execute acts only while the branch still points to the recorded commit. For a checked-out branch
 * the files are written first, the reference moves second and the checkout is completed last, so a
 * refused move can still put the files back. For other branches only the reference moves.
 */
#include "git_logic/operations/fast_forward_branch.hpp"

#include <fmt/format.h>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/operations/switch_branch.hpp"
#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/refs/branch_ops.hpp"
#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/worktree/checkout.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::debug_string;

namespace {

spdlog::logger& log() { return operation_logger(kFastForwardBranchLogTarget); }

// The commit a reference points to directly.
Result<ObjectId> direct_target(git_repository* repo, const std::string& name, std::string_view not_found,
                               std::string_view no_target) {
    git_reference* raw = nullptr;
    // Both texts are formats with one placeholder for the name: "Branch '{}' not found" becomes
    // "Branch 'refs/heads/main' not found". They arrive as parameters, so fmt::runtime is needed
    // and a malformed text shows up only at run time.
    if (const int rc = git_reference_lookup(&raw, repo, name.c_str()); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format(fmt::runtime(not_found), name)));
    repository::ReferenceHandle ref(raw);
    // Null for a symbolic reference, which is not followed here but reported with the second text.
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) return std::unexpected(BackendError::generic(fmt::format(fmt::runtime(no_target), name)));
    // The id must be read while ref is alive, since target points into the reference it owns.
    return ObjectId::from_git_oid(*target);
}

}  // namespace

Result<FastForwardBranchPlan> FastForwardBranchOperation::prepare(const ExecutionContext& context) && {
    git_repository* repo = &context.repo;
    const auto& branch = args.branch_to_update;
    const auto& target = args.target_ref;
    log().info("FastForwardBranch: Preparing to fast-forward '{}' to '{}'", debug_string(branch), debug_string(target));
    if (auto allowed = refs::check_branch_may_move(repo, branch.name); !allowed)
        return std::unexpected(std::move(allowed.error()));

    auto current = direct_target(repo, branch.name, "Branch '{}' not found", "Branch '{}' has no target commit");
    if (!current) return std::unexpected(current.error());
    auto target_id =
        direct_target(repo, target.name, "Target branch '{}' not found", "Target branch '{}' has no target commit");
    if (!target_id) return std::unexpected(target_id.error());
    {
        git_commit* raw = nullptr;
        const git_oid oid = target_id->to_git_oid();
        // direct_target does not look at what kind of object the id names. A reference to an
        // annotated tag gets this far and is refused here.
        if (const int rc = git_commit_lookup(&raw, repo, &oid); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Target '{}' is not a valid commit", debug_string(target))));
        git_commit_free(raw);
    }
    // With a history A-B-C, a branch at A may move to C because C descends from A, while a branch
    // at C may not move to B. Equal ids skip the test, since libgit2 does not count a commit as
    // its own descendant. They give a valid plan that execute finishes at once.
    if (*current != *target_id) {
        auto descends = refs::is_descendant_of(repo, *target_id, *current);
        if (!descends) return std::unexpected(descends.error());
        if (!*descends)
            return std::unexpected(
                BackendError::generic(fmt::format("Cannot fast-forward '{}': the branch is not a direct ancestor of '{}'",
                                                  debug_string(branch), debug_string(target))));
    }
    git_reference* raw_head = nullptr;
    // This fails while HEAD is unborn, so no plan is made then, even for a branch that is not
    // checked out.
    if (const int rc = git_repository_head(&raw_head, repo); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to get HEAD reference"));
    repository::ReferenceHandle head(raw_head);
    const char* head_name = git_reference_name(head.get());
    // Names are compared, not commits: another branch at the same commit as HEAD does not count as
    // checked out. A detached HEAD comes back under the name "HEAD", which is not a branch, so the
    // flag is false and no files will be written.
    const bool is_checked_out = git_reference_is_branch(head.get()) == 1 &&
                                shared_contracts::is_local_branch_ref(branch.name) && head_name != nullptr &&
                                branch.name == head_name;
    return FastForwardBranchPlan{branch, target, *current, *target_id, is_checked_out};
}

Result<ExecutionOutcome<FastForwardBranchOperation::State>> FastForwardBranchOperation::execute(
    const ExecutionContext& context, State state) {
    git_repository* repo = &context.repo;
    const FastForwardBranchPlan& plan = *state;
    const std::string branch_debug = debug_string(plan.branch_to_update);
    log().info("FastForwardBranch: Executing fast-forward of '{}' to '{}'", branch_debug,
               debug_string(plan.target_ref));
    // Nothing is written in this case, neither files nor a reflog entry.
    if (plan.current_commit == plan.target_commit) {
        log().info("FastForwardBranch: Branch '{}' is already at target commit", branch_debug);
        return execution_outcome::Completed{};
    }
    // A branch another program moved since planning (or that another worktree checked out
    // meanwhile) is left alone, before any file changes.
    if (auto unmoved = refs::verify_branch_target(repo, plan.branch_to_update.name, plan.current_commit);
        !unmoved) {
        // The context is joined to plain text, so a generic error gives its bare text and the
        // other kinds their display form.
        const auto* generic = unmoved.error().get_if<BackendError::Generic>();
        return std::unexpected(
            shared_contracts::with_context(fmt::format("Failed to update branch '{}' to target commit", branch_debug),
                                           generic ? generic->text : unmoved.error().display()));
    }
    // Files are written under the index lock and put back when the branch cannot be moved.
    worktree::PendingCheckout checkout;
    // When the branch is not checked out, checkout stays empty. put_back_after and complete are
    // still called on it below, so both have to accept an empty one.
    if (plan.is_checked_out) {
        repository::send_progress_value(
            context.status_sender, context.metadata,
            fmt::format("Updating working directory for '{}'",
                        shared_contracts::branch_display_name(plan.branch_to_update.name)));
        // The workspace is checked under the index lock, before any file is written.
        // A filter process is told the commit alone, as `git merge --ff-only` tells it.
        auto begun = worktree::begin_checkout(repo, plan.target_commit,
                                               filters::CheckoutMetadata::of_commit(plan.target_commit),
                                               context.status_sender, context.metadata, kDirtyWorkspaceRefusal,
                                               &context.cancel_flag);
        // Cancelled while the files were written: they were put back, and the branch stays.
        if (!begun && worktree::is_write_cancelled(begun.error())) return execution_outcome::Cancelled{};
        if (!begun) return std::unexpected(begun.error());
        // Moved out of this block because the pending checkout must last until the reference has
        // moved: only then is it known whether the files stay or go back.
        checkout = std::move(*begun);
    }
    // Only from the commit the plan saw: a branch another program moved meanwhile stays put.
    if (auto moved = refs::update_branch_reference(repo, plan.branch_to_update.name, plan.target_commit,
                                                        plan.current_commit, kFastForwardReflogMessage);
        !moved) {
        // Same choice of text as for the check before the checkout. This second refusal covers a
        // move that happened while the files were being written.
        const auto* generic = moved.error().get_if<BackendError::Generic>();
        // The files written are put back, and the failure says whether all of them were.
        return std::unexpected(checkout.put_back_after(
            shared_contracts::with_context(fmt::format("Failed to update branch '{}' to target commit", branch_debug),
                                           generic ? generic->text : moved.error().display())));
    }
    // The branch already points to the target here, so a failure is returned without putting files
    // back; doing so would set them against the moved reference.
    if (auto r = checkout.complete(fmt::format("Branch '{}' was fast-forwarded to {}",
                                               shared_contracts::branch_display_name(plan.branch_to_update.name),
                                               plan.target_commit));
        !r)
        return std::unexpected(r.error());
    // HEAD names the branch already when it is checked out: attach_head then writes nothing.
    if (plan.is_checked_out) {
        // Attaching last makes HEAD agree with the files just written, also if it has left the
        // branch since prepare.
        const std::string local = shared_contracts::to_local_branch_ref(plan.branch_to_update.name);
        if (auto r = refs::attach_head(repo, local, fmt::format("Failed to set HEAD to branch '{}'", local)); !r)
            return std::unexpected(r.error());
    }
    log().info("FastForwardBranch: Successfully fast-forwarded '{}' from {} to {}", branch_debug, plan.current_commit,
               plan.target_commit);
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
