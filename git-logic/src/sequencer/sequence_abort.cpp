#include "git_logic/sequencer/sequence_abort.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/sequencer/external_operation_state.hpp"
#include "git_logic/sequencer/state_cleanup.hpp"
#include "git_logic/worktree/reset_merge.hpp"

namespace git_logic::sequencer {

using worktree::reset_merge;
using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

// HEAD as it is now: its commit and the branch it is attached to (none: detached).
struct HeadNow {
    ObjectId commit;
    std::optional<std::string> branch;
};

Result<HeadNow> read_head(git_repository* repository) {
    git_reference* raw = nullptr;
    if (const int rc = git_repository_head(&raw, repository); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to resolve HEAD"));
    repository::ReferenceHandle head(raw);
    git_object* peeled = nullptr;
    if (const int rc = git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to resolve HEAD"));
    HeadNow now{ObjectId::from_git_oid(*git_object_id(peeled)), std::nullopt};
    git_object_free(peeled);
    if (git_reference_is_branch(head.get()) == 1) now.branch = git_reference_name(head.get());
    return now;
}

std::optional<ObjectId> branch_tip(git_repository* repository, const std::string& name) {
    git_oid oid{};
    if (git_reference_name_to_id(&oid, repository, name.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return ObjectId::from_git_oid(oid);
}

// A single pick or revert of the sequence is still in progress (its commit is not made yet).
bool pick_in_progress(git_repository* repository) {
    const std::filesystem::path dir = git_repository_path(repository);
    std::error_code ec;
    return std::filesystem::exists(dir / "CHERRY_PICK_HEAD", ec) || std::filesystem::exists(dir / "REVERT_HEAD", ec);
}

}  // namespace

Result<SequenceAbort> abort_sequence(git_repository* repository, const SequenceStart& start) {
    auto head = read_head(repository);
    if (!head) return std::unexpected(std::move(head.error()));
    const std::optional<ObjectId> safety =
        start.stopped_at ? start.stopped_at : sequencer::sequencer_abort_safety(repository);
    // HEAD detached at the start commit is where an abort killed before it re-attached HEAD left it.
    const bool at_start =
        head->commit == start.original_head && (head->branch == start.original_head_ref || !head->branch);

    if (!at_start && safety != head->commit) {
        const std::string stopped = safety ? safety->to_hex() : std::string("an unrecorded commit");
        if (pick_in_progress(repository))
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot abort the {}: HEAD moved to {} since it stopped at {}. Commits made meanwhile would be lost; "
                "finish or abort it with git.",
                start.operation, head->commit, stopped)));
        // As git: what was committed since the stop stays; the sequence is over.
        write_ops_logger().warn("HEAD moved to {} since the {} stopped at {}: not rewinding, only removing its state",
                                head->commit, start.operation, stopped);
        if (auto r = cleanup_operation_state(repository, "Failed to clean up rebase state files"); !r)
            return std::unexpected(std::move(r.error()));
        return SequenceAbort::StateRemovedOnly;
    }

    if (auto r = rewind_to_start(repository, start, filters::CheckoutMetadata::of_commit(start.original_head),
                                 "Failed to clean up rebase state files");
        !r)
        return std::unexpected(std::move(r.error()));
    return SequenceAbort::Rewound;
}

Result<void> rewind_to_start(git_repository* repository, const SequenceStart& start,
                             const filters::CheckoutMetadata& told, std::string_view cleanup_context,
                             const std::function<Result<void>()>& before_cleanup) {
    auto head = read_head(repository);
    if (!head) return std::unexpected(std::move(head.error()));
    // HEAD left its branch for the pause: that branch must still be where the rewrite started,
    // or re-attaching HEAD would stage the reverse of another program's work.
    const bool reattach = start.original_head_ref && head->branch != start.original_head_ref;
    if (reattach) {
        const auto tip = branch_tip(repository, *start.original_head_ref);
        if (tip != start.original_head)
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot abort the {}: branch '{}' was moved to {} by another program since the {} started at {}; "
                "files and index were left as they are",
                start.operation, shared_contracts::branch_short_name(*start.original_head_ref),
                tip ? tip->to_hex() : std::string("nothing (deleted)"), start.operation, start.original_head)));
    }

    // HEAD goes back onto its branch together with the reset, before the state files go, and
    // the pick in progress ends just before it moves (with HEAD at the start, git's abort would
    // only remove the sequence and keep the pick): an abort killed at any point leaves a state
    // that git's abort or ours takes to the start.
    const auto end_pick = [&]() -> Result<void> { return end_pick_in_progress(repository, cleanup_context); };
    if (auto r = reset_merge(repository, start.original_head, told, fmt::format("{}: abort", start.operation),
                             reattach ? start.original_head_ref : std::nullopt, end_pick);
        !r)
        return r;
    write_ops_logger().info("Successfully reset to commit {}, keeping unrelated local changes.", start.original_head);
    if (reattach)
        write_ops_logger().info("Successfully re-attached HEAD to original branch for abort for reference {}",
                                *start.original_head_ref);
    else if (!start.original_head_ref)
        write_ops_logger().info("Successfully re-attached HEAD to detached HEAD for abort for oid {}",
                                start.original_head);
    if (before_cleanup) {
        if (auto r = before_cleanup(); !r) return r;
    }
    if (auto r = cleanup_operation_state(repository, cleanup_context); !r) return r;
    write_ops_logger().info("Successfully cleaned up lingering rebase state files.");
    return {};
}

}  // namespace git_logic::sequencer
