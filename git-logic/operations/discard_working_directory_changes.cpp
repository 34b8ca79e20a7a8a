/*
 * Throws away changes in the working directory, either all of them or those of named paths. The
 * choice is a variant that prepare validates and moves into the plan, and execute turns it into
 * one call of discard_changes. A cancelled write becomes the Cancelled outcome, and other errors
 * are passed on.
 */
#include "git_logic/operations/discard_working_directory_changes.hpp"

#include <fmt/format.h>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/worktree/discard.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
namespace dm = shared_contracts::discard_mode;

namespace {

spdlog::logger& log() { return operation_logger(kDiscardLogTarget); }

bool rebase_in_progress(git_repository* repo) {
    switch (git_repository_state(repo)) {
        // The last of these states is one where git cannot tell a rebase from a mailbox apply, so
        // it counts as a rebase. Merge, cherry-pick, revert, bisect and a plain mailbox apply fall
        // to the default.
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
            return true;
        default:
            return false;
    }
}

}  // namespace

Result<DiscardWorkingDirectoryChangesPlan> DiscardWorkingDirectoryChangesOperation::prepare(const ExecutionContext&) && {
    log().debug("Discard working directory changes: Preparing plan");
    if (std::holds_alternative<dm::All>(mode)) {
        log().info("Discard working directory changes: Plan prepared for all changes");
    } else {
        const auto& paths = std::get<dm::Specific>(mode).paths;
        // An empty list is an error and does not mean everything, which has its own alternative,
        // All.
        if (paths.empty()) return std::unexpected(BackendError::git("No paths specified for specific discard"));
        log().info("Discard working directory changes: Plan prepared for {} specific files", paths.size());
    }
    return DiscardWorkingDirectoryChangesPlan{std::move(mode)};
}

Result<ExecutionOutcome<DiscardWorkingDirectoryChangesOperation::State>> DiscardWorkingDirectoryChangesOperation::execute(
    const ExecutionContext& context, State state) {
    git_repository* repo = &context.repo;
    const auto& mode = state.plan->mode;
    log().debug("Discard working directory changes: Executing plan");
    const auto* specific = std::get_if<dm::Specific>(&mode);
    Result<void> done;
    // Only a discard of everything is stopped by a rebase; named files can be discarded in the
    // middle of one. The state is read here and not in prepare, so a rebase begun in between is
    // noticed.
    if (specific == nullptr) {
        log().info("Discard working directory changes: Discarding all changes");
        // Its state folder holds the original branch and any stashed changes; abort is the way out.
        if (rebase_in_progress(repo)) return std::unexpected(BackendError::generic(kDiscardDuringRebaseRefusal));
        done = worktree::discard_changes(repo, std::nullopt, true, &context.cancel_flag);
    } else {
        log().info("Discard working directory changes: Discarding {} specific files", specific->paths.size());
        done = worktree::discard_changes(repo, specific->paths, false, &context.cancel_flag);
    }
    // Cancelled while the files were written: they were put back, and the index is as it was.
    if (!done && worktree::is_write_cancelled(done.error())) {
        log().info("Discard working directory changes: Cancelled; the files written were put back");
        return execution_outcome::Cancelled{};
    }
    // Tested after the cancellation, which also arrives as an error and would otherwise be
    // reported as a failure.
    if (!done) return std::unexpected(done.error());
    log().info("Discard working directory changes: Successfully completed");
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
