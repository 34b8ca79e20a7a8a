/*
 * Creates a local branch in two phases: prepare checks the name and resolves the start to a commit
 * id, and execute creates the reference and, if asked, checks the commit out and moves HEAD.
 * Without a start, HEAD is pointed at a name that has no reference yet and no files are written.
 * The order in execute keeps a failed switch reversible: the branch is made first, then files are
 * written, then HEAD moves. A dirty workspace is the exception, as it stops the switch but keeps
 * the branch.
 */
#include "git_logic/operations/create_branch.hpp"

#include <fmt/format.h>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_ops.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

namespace {

spdlog::logger& log() { return operation_logger(kCreateBranchLogTarget); }

// The start as git names it to a filter process: the reference given (git resolves it to a full
// name), else the commit alone.
filters::CheckoutMetadata told_of_start(const CreateBranchPlan& plan, const ObjectId& commit) {
    // A start of "refs/heads/main" is passed on with its name. One without the prefix, such as
    // "HEAD", falls through to the commit id alone.
    if (plan.source_ref.starts_with("refs/")) return filters::CheckoutMetadata::of_ref(plan.source_ref, commit);
    return filters::CheckoutMetadata::of_commit(commit);
}

}  // namespace

Result<CreateBranchPlan> CreateBranchOperation::prepare(const ExecutionContext& context) && {
    git_repository* repo = &context.repo;
    const std::string& name = args.new_branch_name;
    log().debug("Create-branch: Preparing plan to create branch '{}'", name);
    if (!refs::is_valid_branch_name(name))
        return std::unexpected(BackendError::generic(
            fmt::format("Invalid branch name: '{}'. Branch names must follow Git naming rules.", name)));
    if (refs::local_branch_exists(repo, name))
        return std::unexpected(BackendError::generic(fmt::format("A local branch named '{}' already exists.", name)));
    // Stricter than git, which lets a local branch share its name with a remote one.
    if (refs::remote_branch_exists(repo, name))
        return std::unexpected(BackendError::generic(fmt::format("A remote branch named '{}' already exists.", name)));

    // The commit stays empty until a start is resolved below. Execute reads an empty one as the
    // request for an unborn branch.
    CreateBranchPlan plan{name, std::nullopt, args.switch_after_creation};
    if (!args.source_ref) {
        log().info("Create-branch: Creating unborn branch '{}' (will exist after first commit)", name);
        // An unborn branch exists only as the name written in HEAD, so without a switch there
        // would be nothing to create.
        if (!args.switch_after_creation)
            return std::unexpected(BackendError::generic(
                "Cannot create an unborn branch without switching to it. Set switch_after_creation=true."));
        plan.switch_after_creation = true;
    } else {
        const std::string& source = args.source_ref->name;
        git_oid oid{};
        // libgit2 wants the full name here, "refs/heads/main" and not "main", and follows symbolic
        // references to the final object id.
        if (const int rc = git_reference_name_to_id(&oid, repo, source.c_str()); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to resolve source reference '{}'", source)));
        // The lookup only proves that the id names a commit. A reference to an annotated tag
        // yields the id of the tag object and is refused here. The plan keeps the id and no
        // libgit2 handle, so nothing has to be freed between the phases.
        git_commit* raw = nullptr;
        if (const int rc = git_commit_lookup(&raw, repo, &oid); rc < 0)
            return std::unexpected(
                shared_contracts::git_error_with_context(rc, fmt::format("Source reference '{}' does not point to a valid commit", source)));
        git_commit_free(raw);
        plan.source_commit = ObjectId::from_git_oid(oid);
        plan.source_ref = source;
    }
    log().info("Create-branch: Plan prepared for branch '{}'", name);
    return plan;
}

Result<ExecutionOutcome<CreateBranchOperation::State>> CreateBranchOperation::execute(const ExecutionContext& context,
                                                                                    State state) {
    git_repository* repo = &context.repo;
    const CreateBranchPlan& plan = *state;
    const std::string& name = plan.new_branch_name;
    const std::string full_name = "refs/heads/" + name;
    log().debug("Create-branch: Executing plan to create branch '{}'", name);
    repository::send_progress_value(context.status_sender, context.metadata, fmt::format("Creating branch '{}'", name));

    // With no start commit there is nothing to check out, so this path ends before the dirty check
    // and the file steps.
    if (!plan.source_commit) {
        if (auto r = refs::attach_head(repo, full_name,
                                            fmt::format("Failed to set HEAD to new unborn branch '{}'", name));
            !r)
            return std::unexpected(r.error());
        log().info("Create-branch: Successfully switched to new unborn branch '{}'", name);
        return execution_outcome::Completed{};
    }

    const ObjectId& commit = *plan.source_commit;
    {
        // Looked up again because the repository may have changed since prepare. A commit that is
        // gone is reported before a reference is created.
        git_commit* raw = nullptr;
        const git_oid oid = commit.to_git_oid();
        if (const int rc = git_commit_lookup(&raw, repo, &oid); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to find source commit '{}'", commit.short_hex())));
        git_commit_free(raw);
    }
    if (auto r = refs::create_local_branch(repo, name, commit, fmt::format("Failed to create branch '{}'", name));
        !r)
        return std::unexpected(r.error());
    log().info("Create-branch: Successfully created branch '{}'", name);
    if (!plan.switch_after_creation) return execution_outcome::Completed{};

    auto dirty = worktree::is_workspace_dirty(repo);
    if (!dirty) return std::unexpected(dirty.error());
    // The branch is kept in this case, as the message tells the user. Deleting it through unmade
    // begins only after this check.
    if (*dirty)
        return std::unexpected(BackendError::generic(
            "Workspace is dirty. Cannot switch to the new branch. The branch was created successfully, but switching "
            "requires a clean working directory."));
    repository::send_progress_value(context.status_sender, context.metadata,
                                   fmt::format("Checking out files for branch '{}'", name));
    // HEAD moves while the index lock is held; a refused move puts the files back.
    // A switch that fails before HEAD moved takes the new branch away again: the write changes
    // nothing, as its failure says.
    const auto unmade = [&](BackendError error) -> Result<ExecutionOutcome<State>> {
        // When the deletion works, the first error is handed on unchanged. When it fails, the
        // result is a generic error that joins the first failure's text with a note on the branch
        // left behind. The cancelled case below tells the two apart by this.
        if (auto deleted = refs::delete_local_branch(repo, name); !deleted)
            return std::unexpected(BackendError::generic(
                fmt::format("{}; branch '{}' was created and is left in place", error.display(), name)));
        log().info("Create-branch: Deleted branch '{}' again: the switch to it failed", name);
        return std::unexpected(std::move(error));
    };
    // A filter process is told the reference the branch starts from, as `git switch -c <name>
    // <start>` tells it.
    auto checkout = worktree::begin_checkout(repo, commit, told_of_start(plan, commit), context.status_sender,
                                              context.metadata, worktree::kDirtyCheckoutRefusal, &context.cancel_flag);
    if (!checkout) {
        // Cancelled while the files were written: they were put back, and the branch goes again.
        if (worktree::is_write_cancelled(checkout.error())) {
            // unmade returns an error on both of its paths, so gone.error() can be read without a
            // test. If it still is the cancellation, the branch is gone and the outcome is
            // Cancelled. If not, the branch could not be deleted, and that error is returned
            // because a plain Cancelled would hide the leftover.
            if (auto gone = unmade(std::move(checkout.error())); !worktree::is_write_cancelled(gone.error()))
                return gone;
            return execution_outcome::Cancelled{};
        }
        return unmade(std::move(checkout.error()));
    }
    // The argument is evaluated first, so the files are put back before unmade deletes the branch.
    if (auto r = refs::attach_head(repo, full_name, fmt::format("Failed to set HEAD to new branch '{}'", name)); !r)
        return unmade(checkout->put_back_after(r.error()));
    // HEAD names the new branch by now, so a failure no longer goes through unmade: deleting the
    // branch would leave HEAD pointing at a missing reference.
    if (auto r = checkout->complete(fmt::format("Created and switched to branch '{}'", name)); !r)
        return std::unexpected(r.error());
    repository::send_progress_value(context.status_sender, context.metadata,
                                   fmt::format("Successfully switched to branch '{}'", name));
    log().info("Create-branch: Successfully switched to new branch '{}'", name);
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
