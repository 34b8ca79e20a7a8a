/*
 * Deletes a local branch: prepare turns the full reference name into a short one and refuses names
 * that are not local, missing branches and the one HEAD is on, and execute removes the reference.
 * The plan carries only the short name, so the old tip that is logged and shown comes from the
 * deletion itself.
 */
#include "git_logic/operations/delete_branch.hpp"

#include <fmt/format.h>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_ops.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/progress.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;

namespace {

spdlog::logger& log() { return operation_logger(kDeleteBranchLogTarget); }

}  // namespace

Result<DeleteBranchPlan> DeleteBranchOperation::prepare(const ExecutionContext& context) && {
    const std::string& full_name = args.branch_ref_to_delete.name;
    log().debug("Delete-branch: Preparing plan to delete branch '{}'", full_name);
    // The lookup below searches local branches by short name, so other references must be stopped
    // before the name is shortened.
    if (!shared_contracts::is_local_branch_ref(full_name))
        return std::unexpected(
            BackendError::generic("Cannot delete remote-tracking branches. Only local branches can be deleted."));
    std::string name(shared_contracts::branch_short_name(full_name));
    git_reference* raw = nullptr;
    if (const int rc = git_branch_lookup(&raw, &context.repo, name.c_str(), GIT_BRANCH_LOCAL); rc < 0)
        return std::unexpected(shared_contracts::with_context(fmt::format("Branch '{}' not found", name),
                                                              shared_contracts::git_error_to_string(rc)));
    repository::ReferenceHandle branch(raw);
    // Deleting this branch would leave HEAD naming a reference that no longer exists. With an
    // unborn HEAD libgit2 answers 0, and the deletion may go on.
    if (git_branch_is_head(branch.get()) == 1)
        return std::unexpected(
            BackendError::generic(fmt::format("Cannot delete the currently checked-out branch '{}'.", name)));
    // libgit2 keeps its last error per thread, and the checks above can leave a text there
    // although they gave an answer. Clearing it keeps that text out of later reports.
    git_error_clear();
    log().info("Delete-branch: Plan prepared for branch '{}'", name);
    return DeleteBranchPlan{std::move(name)};
}

Result<ExecutionOutcome<DeleteBranchOperation::State>> DeleteBranchOperation::execute(const ExecutionContext& context,
                                                                                    State state) {
    const std::string& name = state->branch_name;
    log().debug("Delete-branch: Executing plan to delete branch '{}'", name);
    repository::send_progress_value(context.status_sender, context.metadata, fmt::format("Deleting branch '{}'", name));
    // On success the result holds the commit the branch pointed to, which the log lines and the
    // progress message below need.
    auto tip = refs::delete_local_branch(&context.repo, name);
    if (!tip) return std::unexpected(tip.error());
    // The tip is the only way back once the reference is gone.
    log().info("Delete-branch: Branch '{}' pointed to {}; 'git branch {} {}' restores it", name, *tip, name, *tip);
    log().info("Delete-branch: Successfully deleted branch '{}'", name);
    repository::send_progress_value(context.status_sender, context.metadata,
                                   fmt::format("Deleted branch '{}' (was {})", name, *tip));
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
