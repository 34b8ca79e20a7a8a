#include "git_logic/operations/replay_engine.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "git_logic/commits/commit_message.hpp"
#include "git_logic/commits/commit_signature.hpp"
#include "git_logic/commits/object_batch.hpp"
#include "git_logic/commits/tree_from_intents.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/sequencer/cherry_pick_conflict.hpp"
#include "git_logic/sequencer/conflict_continuation.hpp"
#include "git_logic/sequencer/replay.hpp"
#include "git_logic/sequencer/sequence_abort.hpp"
#include "git_logic/sequencer/sequencer_state.hpp"
#include "git_logic/sequencer/state_cleanup.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/discard.hpp"
#include "git_logic/worktree/merge_to_disk.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"

namespace git_logic::operations {

namespace sc = shared_contracts;
using sc::BackendError;
using sc::ObjectId;

namespace {

inline constexpr const char* kDirtyWorkspace = "Workspace is dirty. This operation requires a clean working directory.";
inline constexpr const char* kDirtyForDiskCheckout = "Workspace is dirty. Cannot check out conflict to disk.";
inline constexpr const char* kNoConflictingCommit = "No conflicting commit found in state";

using Clock = std::chrono::steady_clock;

// Everything one pass works with.
struct Pass {
    const ExecutionContext& ctx;
    const ReplayFlavor& flavor;
    const ReplayPlanView& plan;
    ReplayProgress& progress;
    spdlog::logger& log;

    git_repository* repo() const { return &ctx.repo; }
    history::CommitCache& cache() const { return *ctx.commit_cache; }
    std::uint32_t total() const { return static_cast<std::uint32_t>(plan.commits.size()); }
};

template <class... Args>
void log_info(const Pass& p, const char* text, Args&&... args) {
    if (text != nullptr) p.log.info(fmt::runtime(text), std::forward<Args>(args)...);
}

sc::ConflictMetadata conflict_metadata(const Pass& p, const sc::CachedCommit& commit) {
    const sc::CachedCommit& tip = *p.progress.current_tip;
    if (p.flavor.conflict_operation == sc::ConflictOperation::CherryPick)
        return sequencer::build_cherry_pick_conflict_metadata(sc::BranchRef{p.plan.target_branch_ref}, tip, commit);
    return sc::ConflictMetadata{sc::conflict_side::Commit{tip.id, tip.title},
                                sc::conflict_side::Commit{commit.id, commit.title}, p.flavor.conflict_operation};
}

Result<const sc::CachedCommit*> conflicting_commit(const Pass& p) {
    if (p.progress.remaining_commits.empty()) return std::unexpected(BackendError::generic(kNoConflictingCommit));
    return p.progress.remaining_commits.front().get();
}

std::uint32_t current_step(const Pass& p) { return static_cast<std::uint32_t>(p.progress.applied_commits.size() + 1); }

Result<sc::PauseReason> disk_reason(const Pass& p) {
    auto commit = conflicting_commit(p);
    if (!commit) return std::unexpected(commit.error());
    return sc::pause_reason::InternalDiskConflict{current_step(p), p.total(), (*commit)->id,
                                                  p.progress.current_tip->id, conflict_metadata(p, **commit)};
}

Result<sc::PauseReason> in_memory_reason(const Pass& p, const char* missing_data_text) {
    auto commit = conflicting_commit(p);
    if (!commit) return std::unexpected(commit.error());
    if (!p.progress.conflict_files) return std::unexpected(BackendError::generic(missing_data_text));
    std::vector<sc::ChangedFile> files;
    files.reserve(p.progress.conflict_files->size());
    for (const auto& record : *p.progress.conflict_files) files.push_back(record.file);
    return sc::pause_reason::InMemConflict{std::move(files), current_step(p), p.total(), (*commit)->id,
                                           p.progress.current_tip->id, conflict_metadata(p, **commit)};
}

Result<SharedCommit> load_one(const Pass& p, const ObjectId& id, std::string missing_text) {
    auto loaded = history::load_commits(p.repo(), p.cache(), std::span<const ObjectId>(&id, 1));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (loaded->empty()) return std::unexpected(BackendError::generic(std::move(missing_text)));
    return std::move(loaded->front());
}

// The resolved commit becomes the tip; the conflicting commit is done.
void advance_past_conflict(Pass& p, SharedCommit resolved) {
    p.progress.applied_commits.push_back(resolved);
    p.progress.current_tip = std::move(resolved);
    p.progress.remaining_commits.erase(p.progress.remaining_commits.begin());
}

// The conflicting commit re-created from the given modifications on the current tip, with
// the replayed commit's own author.
Result<ObjectId> commit_resolution(const Pass& p, const sc::CachedCommit& commit,
                                   std::span<const sc::FileModificationIntent> intents,
                                   const sc::CommitMessage& message, const sequencer::ConflictFileRecords* records) {
    auto author = commits::read_commit_author(p.repo(), commit.id);
    if (!author) return std::unexpected(std::move(author.error()));
    const ObjectId parent = p.progress.current_tip->id;
    return commits::create_commit_from_file_modifications(p.repo(), p.progress.current_tip->tree_id,
                                                     std::span<const ObjectId>(&parent, 1), message, intents,
                                                     *author, records);
}

// HEAD is attached to the branch `ref`.
bool head_names(git_repository* repository, const std::string& ref) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository, "HEAD") < 0) {
        git_error_clear();
        return false;
    }
    const bool names = git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC && git_reference_symbolic_target(raw) == ref;
    git_reference_free(raw);
    return names;
}

// Where HEAD goes back to at the finish of a replay of a branch that is not checked out, when a
// conflict put on disk detached HEAD for it: the branch the user had checked out, at its tip (or,
// when it is gone, the commit it named), or the commit HEAD was detached at.
struct StartOfHead {
    std::optional<std::string> branch;
    ObjectId commit;
};

StartOfHead start_of_head(const Pass& p) {
    if (p.plan.head_ref_name == "HEAD") return {std::nullopt, p.plan.head_commit};
    git_oid tip{};
    if (git_reference_name_to_id(&tip, p.repo(), p.plan.head_ref_name.c_str()) < 0) {
        git_error_clear();
        return {std::nullopt, p.plan.head_commit};
    }
    return {p.plan.head_ref_name, ObjectId::from_git_oid(tip)};
}

Result<ReplayPass> finish(Pass& p) {
    repository::send_progress_message(p.ctx.status_sender, p.ctx.metadata, p.flavor.final_progress_label, p.total(),
                              p.total());
    log_info(p, p.flavor.all_processed);
    const SharedCommit final_commit =
        p.progress.applied_commits.empty() ? p.progress.current_tip : p.progress.applied_commits.back();
    const ObjectId& final_id = final_commit->id;
    const std::string& target = p.plan.target_branch_ref;

    // Nothing is checked out when another program moved the branch since the plan was made.
    if (auto unmoved = refs::verify_branch_target(p.repo(), target, p.plan.target_tip); !unmoved)
        return std::unexpected(std::move(unmoved.error()));

    // The files are written under the index lock; a branch that cannot be moved gets them put
    // back from its own tree before the failure is reported.
    // A conflict of another branch resolved on disk left HEAD detached there, with that branch's
    // files: they give way to the user's own, as an abort would leave them.
    worktree::PendingCheckout checkout;
    std::optional<StartOfHead> head_back;
    if (p.plan.target_is_head) {
        log_info(p, p.flavor.checking_out, final_id);
        // Nothing but each file's blob is told to a filter process, as `git cherry-pick` tells it.
        auto begun = worktree::begin_checkout(p.repo(), final_id, {}, p.ctx.status_sender, p.ctx.metadata);
        if (!begun) return std::unexpected(std::move(begun.error()));
        checkout = std::move(*begun);
    } else if (p.progress.head_detached_for_conflict) {
        head_back = start_of_head(p);
        // The commit alone, as the abort of a pick (`git reset --merge <commit>`) tells it.
        auto begun = worktree::begin_checkout(p.repo(), head_back->commit,
                                              filters::CheckoutMetadata::of_commit(head_back->commit),
                                              p.ctx.status_sender, p.ctx.metadata);
        if (!begun) return std::unexpected(std::move(begun.error()));
        checkout = std::move(*begun);
    } else {
        log_info(p, p.flavor.not_checking_out);
    }
    if (auto r = refs::update_branch_reference(p.repo(), target, final_id, p.plan.target_tip); !r)
        return std::unexpected(checkout.put_back_after(r.error()));
    const auto completed = checkout.complete(fmt::format("Branch '{}' was moved to {}", sc::branch_short_name(target), final_id));
    if (head_back) {
        const git_oid at = head_back->commit.to_git_oid();
        const int rc = head_back->branch ? git_repository_set_head(p.repo(), head_back->branch->c_str())
                                         : git_repository_set_head_detached(p.repo(), &at);
        if (rc < 0) {
            // The branch moved and the files and index of where HEAD was are in place: only HEAD
            // itself is left detached, and git's own command puts it back.
            const std::string where = head_back->branch ? *head_back->branch : head_back->commit.short_hex();
            const std::string mend = head_back->branch ? fmt::format("`git symbolic-ref HEAD {}`", *head_back->branch)
                                                       : fmt::format("`git checkout --detach {}`", where);
            return std::unexpected(sc::with_context(
                fmt::format("Branch '{}' was moved to {} and the {} of {} are installed, but HEAD could not be put "
                            "back on {}; {} puts it back",
                            sc::branch_short_name(target), final_id.short_hex(),
                            completed ? "files and index" : "files (not the index)", where, where, mend),
                sc::git_error_to_string(rc)));
        }
        p.log.info("HEAD put back on {}, where it was before the conflict was checked out",
                   head_back->branch ? *head_back->branch : head_back->commit.to_hex());
    }
    // HEAD is attached to the branch again only where a pause left it detached: a write that
    // changes nothing would still take HEAD.lock, and a kill there would leave it.
    if (p.plan.target_is_head && !head_names(p.repo(), target)) {
        if (auto r = sc::map_git_error_with_context(git_repository_set_head(p.repo(), target.c_str()),
                                                    p.flavor.attach_head_context);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    if (!completed) return std::unexpected(completed.error());
    log_info(p, p.flavor.completed, p.progress.applied_commits.size(), target);
    return ReplayPass{ReplayPass::Kind::Completed, std::nullopt, {}, false};
}

// Replays what remains, then finishes. `filesystem_changed` is what an in-memory pause in this
// pass reports.
Result<ReplayPass> run(Pass& p, bool filesystem_changed) {
    if (p.plan.target_is_head) {
        auto dirty = worktree::is_workspace_dirty(p.repo());
        if (!dirty) return std::unexpected(std::move(dirty.error()));
        if (*dirty) return std::unexpected(BackendError::generic(kDirtyWorkspace));
    }
    // The new trees and commits stay in memory until the loop ends, then land as one pack.
    auto batch = commits::ObjectBatch::begin(p.repo());
    if (!batch) return std::unexpected(std::move(batch.error()));
    auto timer = Clock::now();
    auto& remaining = p.progress.remaining_commits;
    while (!remaining.empty()) {
        const SharedCommit commit = remaining.front();
        if (p.ctx.cancel_flag.is_set())
            return ReplayPass{ReplayPass::Kind::Cancelled, std::nullopt, {}, false};
        log_info(p, p.flavor.processing, commit->id, remaining.size());
        if (Clock::now() - timer > std::chrono::milliseconds(50)) {
            repository::send_progress_string(p.ctx.status_sender, p.ctx.metadata,
                                     fmt::format(fmt::runtime(p.flavor.progress_label), commit->id),
                                     static_cast<std::uint32_t>(p.total() - remaining.size()), p.total());
            timer = Clock::now();
        }

        if (p.flavor.reuse_commits_in_place && !commit->parent_oids.empty() &&
            commit->parent_oids.front() == p.progress.current_tip->id) {
            log_info(p, p.flavor.reused, commit->id);
            remaining.erase(remaining.begin());
            p.progress.applied_commits.push_back(commit);
            p.progress.current_tip = commit;
            continue;
        }

        auto outcome = sequencer::rebase_commit_in_memory(batch->repository(), *commit, *p.progress.current_tip, p.cache());
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (auto* applied = std::get_if<sequencer::rebase_outcome::Committed>(&*outcome)) {
            log_info(p, p.flavor.applied, commit->id, applied->new_commit_id);
            auto record = std::make_shared<const sc::CachedCommit>(std::move(applied->commit));
            remaining.erase(remaining.begin());
            p.progress.applied_commits.push_back(record);
            p.progress.current_tip = std::move(record);
        } else if (std::holds_alternative<sequencer::rebase_outcome::Empty>(*outcome)) {
            log_info(p, p.flavor.skipped, commit->id);
            remaining.erase(remaining.begin());
        } else {
            // The commits replayed so far are what the user continues from.
            if (auto flushed = batch->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
            auto& conflict = std::get<sequencer::rebase_outcome::Conflicted>(*outcome);
            p.progress.conflict_files = conflict.files;
            auto reason = in_memory_reason(p, "Cannot create pause reason: no conflict data in state");
            if (!reason) return std::unexpected(std::move(reason.error()));
            return ReplayPass{ReplayPass::Kind::PausedWithConflictData, std::move(*reason), std::move(conflict.files),
                              filesystem_changed};
        }
    }
    if (auto flushed = batch->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return finish(p);
}

// The commit HEAD is detached at when it is one this replay made or started from: the pause
// left it there, whatever the sequencer files on disk say now.
std::optional<ObjectId> replay_commit_at_head(const Pass& p) {
    auto head = worktree::resolve_head_commit(p.repo());
    if (!head) return std::nullopt;
    if (*head == p.progress.current_tip->id || *head == p.plan.base_commit->id) return *head;
    for (const auto& c : p.progress.applied_commits)
        if (c->id == *head) return *head;
    return std::nullopt;
}

Result<ReplayPass> abort(Pass& p) {
    log_info(p, p.flavor.abort_requested);
    if (p.progress.head_detached_for_conflict) {
        // HEAD goes back exactly where it was, as the abort of any paused sequence does: attached
        // to its branch (unless another program moved that branch), or detached at its commit.
        const bool was_detached = p.plan.head_ref_name == "HEAD";
        sequencer::SequenceStart start{"cherry-pick", p.plan.head_commit, std::nullopt, replay_commit_at_head(p)};
        if (!was_detached) start.original_head_ref = p.plan.head_ref_name;
        auto aborted = sequencer::abort_sequence(p.repo(), start);
        if (!aborted) return std::unexpected(std::move(aborted.error()));
        if (was_detached) log_info(p, p.flavor.reattached, p.plan.head_commit);
        else log_info(p, p.flavor.reattached, p.plan.head_ref_name);
    }
    return ReplayPass{ReplayPass::Kind::Cancelled, std::nullopt, {}, false};
}

Result<ReplayPass> continue_in_memory(Pass& p, const sc::user_action::ContinueAfterInMemResolution& action) {
    log_info(p, p.flavor.continue_in_memory, action.file_modifications.size());
    auto commit = conflicting_commit(p);
    if (!commit) return std::unexpected(commit.error());
    if (!p.progress.conflict_files)
        return std::unexpected(BackendError::generic("Cannot continue: no conflict data in state"));
    const sequencer::ConflictFileRecords records = *p.progress.conflict_files;
    auto completed = sequencer::complete_intents_from_conflict_records(action.file_modifications, records);
    log_info(p, p.flavor.added_unconflicted, completed.added, completed.intents.size());

    auto new_id = commit_resolution(p, **commit, completed.intents, action.commit_message, &records);
    if (!new_id) return std::unexpected(std::move(new_id.error()));
    auto resolved = load_one(p, *new_id, "Failed to load resolved commit");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    advance_past_conflict(p, std::move(*resolved));
    p.progress.conflict_files.reset();
    log_info(p, p.flavor.resolved_in_memory, *new_id);
    return run(p, false);
}

Result<ReplayPass> checkout_to_disk(Pass& p) {
    log_info(p, p.flavor.checkout_requested);
    auto commit = conflicting_commit(p);
    if (!commit) return std::unexpected(commit.error());
    const sc::CachedCommit& theirs = **commit;
    // The merge base is the commit's own parent; a root commit merges against the empty tree.
    SharedCommit ancestor;
    if (!theirs.parent_oids.empty()) {
        const ObjectId& parent = theirs.parent_oids.front();
        auto loaded = load_one(p, parent, fmt::format("Failed to load parent commit {}", parent));
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        ancestor = std::move(*loaded);
    }
    auto dirty = worktree::is_workspace_dirty(p.repo());
    if (!dirty) return std::unexpected(std::move(dirty.error()));
    if (*dirty) return std::unexpected(BackendError::generic(kDirtyForDiskCheckout));

    std::vector<sc::CachedCommit> remaining;
    remaining.reserve(p.progress.remaining_commits.size());
    for (const auto& c : p.progress.remaining_commits) remaining.push_back(*c);
    const std::string message = commits::format_commit_message(sc::CommitMessage{theirs.title, theirs.body});
    // The sequencer state names where the rewrite started before HEAD or any file changes, so an
    // interrupted pause is one that our abort and git's can undo.
    bool state_written = false, index_written = false;
    const auto write_state_first = [&](worktree::DiskPauseStep step) -> Result<void> {
        if (step == worktree::DiskPauseStep::BeforeFirstWrite) {
            p.progress.head_detached_for_conflict = true;
            state_written = true;
            return sc::map_sequencer_state_error(sequencer::write_sequence_files(
                p.repo(), remaining, *p.progress.current_tip, p.plan.head_commit, p.plan.head_ref_name));
        }
        if (step == worktree::DiskPauseStep::IndexWritten) {
            index_written = true;
            return sc::map_sequencer_state_error(sequencer::write_pick_files(p.repo(), remaining, message));
        }
        return {};
    };
    if (auto r = worktree::checkout_merge_to_disk(p.repo(), *p.progress.current_tip, theirs, ancestor.get(),
                                            p.ctx.status_sender, p.ctx.metadata, write_state_first);
        !r) {
        // A checkout that failed before its index put files and HEAD back: the state naming the
        // start goes too, and nothing is left of the pause.
        if (state_written && !index_written) {
            p.progress.head_detached_for_conflict = false;
            if (auto cleaned = sequencer::cleanup_operation_state(p.repo(), "Failed to remove the sequencer state"); !cleaned)
                p.log.warn("{}", cleaned.error().display());
        }
        return std::unexpected(std::move(r.error()));
    }
    log_info(p, p.flavor.paused_on_disk);
    auto reason = disk_reason(p);
    if (!reason) return std::unexpected(std::move(reason.error()));
    return ReplayPass{ReplayPass::Kind::Paused, std::move(*reason), {}, true};
}

Result<ReplayPass> continue_from_disk(Pass& p, const sc::user_action::ContinueAfterInternalDiskResolution& action) {
    log_info(p, p.flavor.continue_from_disk, action.file_modifications.size());
    auto commit = conflicting_commit(p);
    if (!commit) return std::unexpected(commit.error());
    auto new_id = commit_resolution(p, **commit, action.file_modifications, action.commit_message, nullptr);
    if (!new_id) return std::unexpected(std::move(new_id.error()));
    const git_oid new_oid = new_id->to_git_oid();
    if (const int rc = git_repository_set_head_detached(p.repo(), &new_oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    if (auto r = worktree::discard_changes(p.repo(), std::nullopt, true); !r) return std::unexpected(std::move(r.error()));
    auto resolved = load_one(p, *new_id, fmt::format("Failed to load resolved commit {}", new_id->short_hex()));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    advance_past_conflict(p, std::move(*resolved));
    log_info(p, p.flavor.resolved_on_disk, *new_id);
    return run(p, true);
}

Result<ReplayPass> discard_while_paused(Pass& p, const sc::user_action::DiscardWhilePaused& action) {
    log_info(p, p.flavor.discard_requested, action.paths.size());
    std::optional<std::vector<std::string>> paths;
    if (!action.paths.empty()) paths = action.paths;
    if (auto r = worktree::discard_changes(p.repo(), paths, false); !r) return std::unexpected(std::move(r.error()));
    if (action.paths.empty()) log_info(p, p.flavor.discarded, "all");
    else log_info(p, p.flavor.discarded, action.paths.size());
    auto reason = p.progress.head_detached_for_conflict
                      ? disk_reason(p)
                      : in_memory_reason(p, "Cannot create pause reason: no conflict data in state");
    if (!reason) return std::unexpected(std::move(reason.error()));
    return ReplayPass{ReplayPass::Kind::Paused, std::move(*reason), {}, true};
}

}  // namespace

Result<ReplayPass> run_replay_pass(const ExecutionContext& context, const ReplayFlavor& flavor,
                                   const ReplayPlanView& plan, std::optional<sc::UserAction> action,
                                   ReplayProgress& progress) {
    // A run without the repository's cache reads through a cache of its own.
    const CommitCacheHandle own_cache = context.commit_cache ? nullptr : history::make_commit_cache();
    const CommitCacheHandle& cache = context.commit_cache ? context.commit_cache : own_cache;
    const ExecutionContext ctx{context.repo,     cache,           context.status_sender,
                               context.metadata, context.accounts, context.cancel_flag};
    Pass p{ctx, flavor, plan, progress, operation_logger(flavor.log_target)};
    p.log.debug(fmt::runtime(flavor.executing), progress.remaining_commits.size());
    if (!action) return run(p, false);
    return std::visit(
        [&](const auto& a) -> Result<ReplayPass> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, sc::user_action::Abort>) return abort(p);
            else if constexpr (std::is_same_v<A, sc::user_action::ContinueAfterInMemResolution>)
                return continue_in_memory(p, a);
            else if constexpr (std::is_same_v<A, sc::user_action::CheckoutConflictToDisk>)
                return checkout_to_disk(p);
            else if constexpr (std::is_same_v<A, sc::user_action::ContinueAfterInternalDiskResolution>)
                return continue_from_disk(p, a);
            else return discard_while_paused(p, a);
        },
        *action);
}

}  // namespace git_logic::operations
