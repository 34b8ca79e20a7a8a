#include "git_logic/operations/abort_external.hpp"

#include <fmt/format.h>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/sequencer/external_operation_state.hpp"
#include "git_logic/sequencer/sequence_abort.hpp"
#include "git_logic/sequencer/state_cleanup.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/reset_merge.hpp"
#include "git_logic/worktree/stash_apply.hpp"
#include "shared_contracts/debug_format.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
namespace es = sequencer::external_state;

namespace {

spdlog::logger& log() { return operation_logger(kAbortExternalLogTarget); }

Result<void> require_commit(git_repository* repo, const ObjectId& id) {
    git_commit* raw = nullptr;
    const git_oid oid = id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repo, &oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    git_commit_free(raw);
    return {};
}

Result<void> cleanup_state(git_repository* repo, std::string_view context) {
    return sequencer::cleanup_operation_state(repo, context);
}

// Merge, revert, single cherry-pick: back to HEAD's commit, keeping unrelated edits. A filter
// process is told `told` of each file it smudges.
// A cancellation while the files are written puts them back: the merge stays in progress.
Result<void> abort_single(git_repository* repo, const ObjectId& head, const filters::CheckoutMetadata& told,
                          const char* kind_title, const char* cleanup_context, const char* done_text,
                          worktree::WriteCancellation cancel) {
    log().info("Aborting {}. Restoring HEAD to commit {}.", kind_title, head.short_hex());
    if (auto r = require_commit(repo, head); !r) return r;
    if (auto r = worktree::reset_merge(repo, head, told, "abort: reset", std::nullopt, {}, cancel); !r) return r;
    if (auto r = cleanup_state(repo, cleanup_context); !r) return r;
    log().info("{}", done_text);
    return {};
}

// Keeps the rebase's stashed changes in the stash list (refs/stash), as `git stash store`
// would, so that nothing below can lose them.
Result<void> store_autostash(git_repository* repo, const ObjectId& stash) {
    if (const int rc = git_reference_ensure_log(repo, "refs/stash"); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to keep the rebase's stashed changes"));
    const git_oid oid = stash.to_git_oid();
    git_reference* raw = nullptr;
    if (const int rc = git_reference_create(&raw, repo, "refs/stash", &oid, 1, "autostash"); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to keep the rebase's stashed changes"));
    git_reference_free(raw);
    return {};
}

// Applies the newest stash entry (the autostash just stored) through the working-tree writer and
// drops it when it applied.
Result<void> apply_autostash(git_repository* repo, const ObjectId& stash) {
    if (auto applied = worktree::apply_stash_on_its_base(repo, stash); !applied)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("The rebase was aborted, but the changes it stashed ({}) could not be applied again; they are "
                        "kept in the stash (git stash pop)",
                        stash.short_hex()),
            applied.error().display()));
    if (git_stash_drop(repo, 0) < 0) git_error_clear();
    log().info("Applied the changes the rebase had stashed ({})", stash);
    return {};
}

// As `git rebase --abort`, through the same reset as the other aborts: back to the commit and
// branch the rebase started from, never over another program's move of that branch, untracked
// files or changes it would overwrite, and never through a symbolic link.
Result<void> abort_rebase(git_repository* repo, const es::Rebase& rebase) {
    log().info("Aborting Rebase/Cherry-Pick. Restoring HEAD to '{}' (commit {}).",
               rebase.original_head_ref.value_or("detached HEAD"), rebase.original_head_oid);
    if (auto r = require_commit(repo, rebase.original_head_oid); !r) return r;
    // The stashed changes are kept in the stash list before the state that names them goes.
    const auto autostash = sequencer::rebase_autostash(repo);
    const auto keep_autostash = [&]() -> Result<void> { return autostash ? store_autostash(repo, *autostash) : Result<void>{}; };
    // A filter process is told the branch the rebase started from and its commit, as git's
    // `rebase --abort` tells it.
    const auto told = rebase.original_head_ref
                           ? filters::CheckoutMetadata::of_ref(*rebase.original_head_ref, rebase.original_head_oid)
                           : filters::CheckoutMetadata::of_commit(rebase.original_head_oid);
    if (auto r = sequencer::rewind_to_start(
            repo, sequencer::SequenceStart{"rebase", rebase.original_head_oid, rebase.original_head_ref}, told,
            "Failed to clean up rebase state files", keep_autostash);
        !r)
        return r;
    if (autostash) return apply_autostash(repo, *autostash);
    return {};
}

Result<void> abort_sequence(git_repository* repo, const es::CherryPickSequence& sequence) {
    log().info("Aborting Rebase/Cherry-Pick. Restoring HEAD to '{}' (commit {}).",
               sequence.original_head_ref.value_or("detached HEAD"), sequence.original_head_oid);
    if (auto r = require_commit(repo, sequence.original_head_oid); !r) return r;
    auto done = sequencer::abort_sequence(
        repo, sequencer::SequenceStart{sequence.operation, sequence.original_head_oid, sequence.original_head_ref});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace

Result<AbortExternalPlan> AbortExternalOperation::prepare(const ExecutionContext&) && {
    log().debug("Abort-external: Preparing plan");
    return AbortExternalPlan{};
}

Result<ExecutionOutcome<AbortExternalOperation::State>> AbortExternalOperation::execute(const ExecutionContext& context,
                                                                                      State) {
    git_repository* repo = &context.repo;
    auto parsed = sequencer::parse_external_operation_state(repo);
    if (!parsed) return std::unexpected(parsed.error());
    log().info("Attempting to abort operation. Parsed state: {}", shared_contracts::debug_string(*parsed));
    repository::send_progress_message(context.status_sender, context.metadata, "Aborting operation...", 0, 0);

    Result<void> done = std::visit(
        [&](const auto& state) -> Result<void> {
            using S = std::remove_cvref_t<decltype(state)>;
            if constexpr (std::is_same_v<S, es::Clean>) {
                // As git's "There is no merge to abort": a report of Success would claim an abort.
                log().warn("'Abort' called, but repository is already in a clean state. No action taken.");
                return std::unexpected(BackendError::generic(std::string(kNothingToAbortText)));
            } else if constexpr (std::is_same_v<S, es::Merge>) {
                // HEAD's branch and commit, as `git merge --abort` (`git reset --merge`) tells them.
                return abort_single(repo, state.original_head_oid,
                                    filters::checkout_metadata_of_head(repo, state.original_head_oid,
                                                                       filters::DetachedHead::Unnamed),
                                    "Merge", "Failed to clean up merge state files",
                                    "Successfully aborted merge via cleanup and reset.", &context.cancel_flag);
            } else if constexpr (std::is_same_v<S, es::Revert> || std::is_same_v<S, es::CherryPick>) {
                // The commit alone, as `git reset --merge <commit>` of their abort tells it.
                return abort_single(repo, state.original_head_oid,
                                    filters::CheckoutMetadata::of_commit(state.original_head_oid), "Revert/Cherry-Pick",
                                    "Failed to clean up git state files",
                                    "Successfully aborted revert/cherry-pick via cleanup and reset.",
                                    &context.cancel_flag);
            } else if constexpr (std::is_same_v<S, es::Rebase>) {
                return abort_rebase(repo, state);
            } else {
                return abort_sequence(repo, state);
            }
        },
        *parsed);
    if (!done && worktree::is_write_cancelled(done.error())) {
        log().info("Abort-external: Cancelled while the files were written; they were put back");
        return execution_outcome::Cancelled{};
    }
    if (!done) return std::unexpected(done.error());
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
