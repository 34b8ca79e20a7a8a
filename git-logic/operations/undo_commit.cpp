/*
 * Takes back HEAD's commit while leaving its changes in the index and files. prepare picks one of
 * two plans: a commit with one parent moves HEAD back to that parent, and a root commit has its
 * branch reference deleted, which leaves the branch unborn. Merge commits are refused. Both plans
 * carry the head commit seen by prepare, and execute passes it on to the reference change, since
 * HEAD may move between the two calls.
 */
#include "git_logic/operations/undo_commit.hpp"

#include <fmt/format.h>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

namespace {


// The commit HEAD's branch (or the detached HEAD) points at now.
Result<std::optional<ObjectId>> current_head_commit(git_repository* repo) {
    git_oid oid{};
    // Follows symbolic references down to an id, so an attached and a detached HEAD are read the
    // same way.
    const int rc = git_reference_name_to_id(&oid, repo, "HEAD");
    // Having no commit is an answer here, not a failure. The empty result differs from any planned
    // head commit, so execute reports a moved HEAD rather than a lookup error.
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
        git_error_clear();
        return std::optional<ObjectId>{};
    }
    if (rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to resolve HEAD"));
    return std::optional(ObjectId::from_git_oid(oid));
}

std::string describe(const std::optional<ObjectId>& id) { return id ? id->to_hex() : std::string("no commit (unborn)"); }

}  // namespace

// Works with two views of HEAD: the reference itself, which names the branch when attached, and
// the resolved one, which holds the commit id.
Result<UndoCommitPlan> UndoCommitOperation::prepare(const ExecutionContext& ctx) && {
    git_repository* repo = &ctx.repo;
    git_reference* raw_head = nullptr;
    // A plain lookup does not follow the symbolic link; the root commit case below needs the
    // branch name it holds.
    if (const int rc = git_reference_lookup(&raw_head, repo, "HEAD"); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to get HEAD reference"));
    repository::ReferenceHandle head(raw_head);

    git_reference* raw_resolved = nullptr;
    // Fails on an unborn branch, so undo ends here when there is no commit to take back.
    if (const int rc = git_reference_resolve(&raw_resolved, head.get()); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to resolve HEAD"));
    repository::ReferenceHandle resolved(raw_resolved);

    // The pointer refers to memory owned by resolved, which must therefore outlive the commit
    // lookup below.
    const git_oid* target = git_reference_target(resolved.get());
    if (target == nullptr) return std::unexpected(BackendError::generic("HEAD has no target OID"));
    const ObjectId head_commit = ObjectId::from_git_oid(*target);
    // The caller names the commit it means to undo; if HEAD has already moved on, another commit
    // would be lost instead.
    if (head_commit != commit_id)
        return std::unexpected(BackendError::generic(
            fmt::format("Undo is only available for HEAD commit: {} vs {}", head_commit, commit_id)));

    git_commit* raw_commit = nullptr;
    if (const int rc = git_commit_lookup(&raw_commit, repo, target); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "HEAD commit not found"));
    repository::CommitHandle commit(raw_commit);

    switch (git_commit_parentcount(commit.get())) {
        case 0: {
            // Null when HEAD is detached: there is then no branch whose deletion would leave HEAD
            // unborn.
            const char* branch = git_reference_symbolic_target(head.get());
            if (branch == nullptr)
                return std::unexpected(BackendError::generic("Cannot undo initial commit when HEAD is detached"));
            return undo_commit_plan::DeleteBranchReference{branch, head_commit};
        }
        case 1: {
            const git_oid* parent = git_commit_parent_id(commit.get(), 0);
            if (parent == nullptr)
                return std::unexpected(shared_contracts::git_error_with_context(GIT_ERROR, "Failed to get parent commit ID"));
            // The parent is where HEAD goes; head_commit is where execute must still find it.
            return undo_commit_plan::SoftResetToParent{ObjectId::from_git_oid(*parent), head_commit};
        }
        default:
            return std::unexpected(shared_contracts::with_context("Undo validation failed", "Cannot undo a merge commit"));
    }
}

UndoCommitOperation::State UndoCommitOperation::initial_state(Plan plan) { return State{std::nullopt, std::move(plan)}; }

Result<ExecutionOutcome<UndoCommitOperation::State>> UndoCommitOperation::execute(const ExecutionContext& ctx,
                                                                                 State state) {
    auto& log = operation_logger(kUndoCommitLogTarget);
    git_repository* repo = &ctx.repo;

    // get_if gives null for the other alternative, so falling through means that the plan is a
    // soft reset.
    if (const auto* deletion = std::get_if<undo_commit_plan::DeleteBranchReference>(&state.plan)) {
        if (auto deleted = refs::delete_branch_reference(repo, deletion->branch_ref, deletion->head_commit); !deleted)
            return std::unexpected(std::move(deleted.error()));
        log.info("Undo initial commit: deleted '{}', now unborn", deletion->branch_ref);
        return execution_outcome::Completed{};
    }

    const auto& reset = std::get<undo_commit_plan::SoftResetToParent>(state.plan);
    git_commit* raw_parent = nullptr;
    const git_oid parent_oid = reset.parent_id.to_git_oid();
    // The loaded commit is not used further: the lookup proves that the parent exists before HEAD
    // is pointed at it.
    if (const int rc = git_commit_lookup(&raw_parent, repo, &parent_oid); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Parent commit not found"));
    repository::CommitHandle parent(raw_parent);

    // Never move back a branch that gained commits since the plan was made.
    auto now = current_head_commit(repo);
    if (!now) return std::unexpected(std::move(now.error()));
    // An empty optional never equals an id, so a branch that became unborn is refused here as
    // well.
    if (*now != reset.head_commit)
        return std::unexpected(BackendError::generic(fmt::format(
            "HEAD was moved by another program: expected {}, found {}; it was left unchanged",
            reset.head_commit, describe(*now))));

    // As `git reset --soft`: never in the middle of a merge; the branch HEAD names (or a detached
    // HEAD) moves through the guarded compare-and-swap, the index and files stay.
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to soft reset"));
    // The index is freed by hand on the next line, so the answer is saved first and no return may
    // come between.
    const bool conflicted = git_index_has_conflicts(raw_index) == 1;
    git_index_free(raw_index);
    // Either sign is enough: a merge with its conflicts resolved still has the merge state, and a
    // cherry-pick can leave conflicts without it.
    if (git_repository_state(repo) == GIT_REPOSITORY_STATE_MERGE || conflicted)
        return std::unexpected(shared_contracts::with_context("Failed to soft reset",
                                                              "Cannot do a soft reset in the middle of a merge."));
    // The expected commit is passed again because HEAD can still move after the check above. With
    // a plan made at C whose parent is B, HEAD goes to B only if it is still at C.
    if (auto moved = refs::update_head_reference(repo, reset.parent_id, reset.head_commit,
                                                      fmt::format("reset: moving to {}", reset.parent_id));
        !moved)
        return std::unexpected(std::move(moved.error()));
    log.info("Undo commit: soft reset to {}", reset.parent_id);
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
