/*
 * Plans moving a set of commits before or after a target commit on the first-parent line of a
 * local branch. The planning step puts the moved commits in history order, finds the commit just
 * below the deepest affected one, and lists what must be replayed on top of it, oldest first. The
 * plan, seen through a view, and a table of texts and switches feed the replay engine, which
 * rebuilds the commits and moves the branch. The branch tip is read once and carried in the plan,
 * so the engine can notice a branch that moved meanwhile.
 */
#include "git_logic/operations/reorder_commits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "git_logic/commits/commit_identity.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/operations/replay_plan_support.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::operations {

namespace sc = shared_contracts;
using sc::BackendError;
using sc::ObjectId;

// The engine passes these texts to fmt as runtime formats, so the compiler does not match the
// placeholders with the arguments: keep their number and order in step with the calls in
// replay_engine.cpp. A nullptr text makes log_info stay silent for that step. With
// reuse_commits_in_place set, a commit whose first parent already is the current tip keeps its id
// instead of being rewritten.
const ReplayFlavor kReorderFlavor{
    .log_target = kReorderLogTarget,
    .conflict_operation = sc::ConflictOperation::Reorder,
    .reuse_commits_in_place = true,
    .progress_label = "Reordering commit {}",
    .final_progress_label = "Reorder-commits: All commits processed, finalizing",
    .attach_head_context = "Failed to attach HEAD to target branch after reorder",
    .executing = "Reorder-commits: Executing with {} remaining commits",
    .abort_requested = "Reorder-commits: User requested abort",
    .reattached = "Successfully re-attached HEAD to original branch for abort: {}",
    .continue_in_memory = "Reorder-commits: Continuing after in-memory resolution with {} file modifications",
    .added_unconflicted = nullptr,
    .resolved_in_memory = "Reorder-commits: Successfully resolved in-memory conflict and created commit {}",
    .checkout_requested = "Reorder-commits: User requested to check out conflict to disk",
    .paused_on_disk = "Reorder-commits: Operation paused. User must now resolve conflicts on disk",
    .continue_from_disk = "Reorder-commits: Continuing after external resolution with {} file modifications",
    .resolved_on_disk = "Reorder-commits: Successfully resolved conflict and created commit {}",
    .discard_requested = "Reorder-commits: User requested to discard {} files while paused",
    .discarded = nullptr,
    .processing = "Reorder-commits: Processing commit {} (remaining: {})",
    .skipped = "Reorder-commits: Skipping empty commit {}",
    .applied = "Reorder-commits: Successfully applied commit {} -> {}",
    .reused = "Reorder-commits: Commit {} is already in place, kept as it is",
    .all_processed = "Reorder-commits: All commits processed, finalizing operation",
    .checking_out = "Reorder-commits: Checking out final commit {} (target is current branch)",
    .not_checking_out = "Reorder-commits: Skipping checkout (target branch is not current branch)",
    .completed = "Reorder-commits: Operation completed successfully with {} commits reordered on branch '{}'",
};

// The cut point fills the slot the engine reads as base_commit.
ReplayPlanView replay_plan_view(const ReorderCommitsPlan& plan) {
    // The values are matched by position: two ref names stand side by side, and so do two commit
    // ids, so a swapped pair could compile and send HEAD or the branch to the wrong place. The
    // order also differs from the one prepare uses to fill the plan.
    return ReplayPlanView{plan.new_sequence, plan.target_branch_ref, plan.head_ref_name, plan.cut_point,
                          plan.target_tip,   plan.head_commit,       plan.target_is_head};
}

namespace {

// A walk of the branch's first-parent line from its tip, newest first. Along first parents
// there is one chain, so its order needs no sorting; an unsorted walk yields commits as it
// goes and can stop early, where a topological sort would first read the whole history.
Result<repository::RevwalkHandle> first_parent_walk(git_repository* repository, const ObjectId& tip) {
    git_revwalk* raw = nullptr;
    if (auto r = sc::with_revwalk_create_context(git_revwalk_new(&raw, repository)); !r)
        return std::unexpected(std::move(r.error()));
    // The handle takes over the raw walk before the next call that can fail, so the early returns
    // below release it.
    repository::RevwalkHandle walk(raw);
    const git_oid oid = tip.to_git_oid();
    if (auto r = sc::map_git_error_with_context(git_revwalk_push(walk.get(), &oid),
                                                "Failed to push target branch to revwalk");
        !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = sc::map_git_error_with_context(git_revwalk_sorting(walk.get(), GIT_SORT_NONE),
                                                "Failed to set sort mode");
        !r)
        return std::unexpected(std::move(r.error()));
    // Commits that came in through a merge's second parent are not visited, which is why asking to
    // move one ends in the "not on the first-parent history" refusal.
    if (auto r = sc::map_git_error_with_context(git_revwalk_simplify_first_parent(walk.get()),
                                                "Failed to simplify revwalk");
        !r)
        return std::unexpected(std::move(r.error()));
    return walk;
}

// The next id of the walk; nothing at its end.
Result<std::optional<ObjectId>> walk_next(git_revwalk* walk) {
    // Two layers of result: the outer one is a libgit2 failure, the inner one tells a commit from
    // the end of the walk. Callers test `!next` first, then `!*next`, and read the id with
    // `**next`.
    git_oid next{};
    const int rc = git_revwalk_next(&next, walk);
    if (rc == GIT_ITEROVER) {
        // The end of the walk is no failure, so its error state is cleared and cannot turn up in a
        // later, unrelated message.
        git_error_clear();
        return std::optional<ObjectId>{};
    }
    if (auto r = sc::map_git_error_with_context(rc, "Failed to walk commit history"); !r)
        return std::unexpected(std::move(r.error()));
    return std::optional<ObjectId>(ObjectId::from_git_oid(next));
}

// The commit a branch names.
Result<ObjectId> branch_tip(git_repository* repo, const std::string& ref) {
    git_reference* raw_target = nullptr;
    if (auto r = sc::map_git_error_with_context(git_reference_lookup(&raw_target, repo, ref.c_str()),
                                                fmt::format("Failed to find target branch: {}", ref));
        !r)
        return std::unexpected(std::move(r.error()));
    repository::ReferenceHandle target_reference(raw_target);
    git_object* raw_tip = nullptr;
    if (auto r = sc::map_git_error_with_context(git_reference_peel(&raw_tip, target_reference.get(), GIT_OBJECT_COMMIT),
                                                fmt::format("Failed to peel target branch to commit: {}", ref));
        !r)
        return std::unexpected(std::move(r.error()));
    // The id belongs to the object, so it is copied out before the object is freed.
    const ObjectId tip = ObjectId::from_git_oid(*git_object_id(raw_tip));
    git_object_free(raw_tip);
    return tip;
}

// The commits to move, oldest first, as they stand on the branch's first-parent line. Every id
// must name a commit of that line, and none may be a root commit (nothing lies below it to be
// replayed onto): a move that silently leaves one out is not what was asked.
Result<std::vector<SharedCommit>> moved_block_in_history_order(git_repository* repo, history::CommitCache& cache,
                                                               const ObjectId& tip, const std::vector<ObjectId>& to_move,
                                                               const std::string& target_ref) {
    auto loaded = history::load_commits(repo, cache, to_move);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::unordered_map<ObjectId, SharedCommit> loaded_by_id;
    for (const auto& c : *loaded) loaded_by_id.emplace(c->id, c);
    // The load may yield fewer records than ids, so each id is checked here; the `at` lookup
    // further down relies on it.
    for (const ObjectId& id : to_move) {
        if (!loaded_by_id.contains(id))
            return std::unexpected(BackendError::generic(fmt::format("Commit {} to move does not exist", id)));
    }

    // A set, because an id given twice must count once: compared with to_move.size(), the walk
    // would never reach its goal and would read down to the root before failing.
    const std::unordered_set<ObjectId> move_set(to_move.begin(), to_move.end());
    std::vector<ObjectId> collected;
    // With nothing to move, the size test in the loop would not be reached and the whole line
    // would be read for nothing.
    if (!move_set.empty()) {
        auto walk = first_parent_walk(repo, tip);
        if (!walk) return std::unexpected(std::move(walk.error()));
        for (;;) {
            auto next = walk_next(walk->get());
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            if (!move_set.contains(**next)) continue;
            collected.push_back(**next);
            // Stops at the deepest moved commit; older history is not read.
            if (collected.size() == move_set.size()) break;
        }
    }
    // The walk ran out before each requested commit was met. The error names the first missing id
    // in the caller's order.
    if (collected.size() != move_set.size()) {
        const std::unordered_set<ObjectId> found(collected.begin(), collected.end());
        for (const ObjectId& id : to_move) {
            if (!found.contains(id))
                return std::unexpected(BackendError::refusal(
                    fmt::format("Commit {} is not on the first-parent history of '{}'", id, target_ref)));
        }
    }
    // The walk gave newest first, while a replay needs parents before children. The caller's order
    // has no effect: asked for D then B on a line A-B-C-D, the block is B, D.
    std::reverse(collected.begin(), collected.end());
    std::vector<SharedCommit> moved_block;
    moved_block.reserve(collected.size());
    for (const ObjectId& id : collected) {
        const SharedCommit& commit = loaded_by_id.at(id);
        if (commit->parent_oids.empty())
            return std::unexpected(BackendError::generic(fmt::format("Cannot move the root commit {}", id)));
        moved_block.push_back(commit);
    }
    return moved_block;
}

// The first-parent line from the tip down to the deepest commit the move affects (and one
// commit more), newest first, and the cut point: the first parent of that deepest commit
// (the deepest commit itself when it has none).
struct CutPoint {
    // Newest first; prepare reverses it in place.
    std::vector<ObjectId> walked;
    ObjectId cut_id;
};

// An affected id that is not on the line does not fail here as long as another one is found: the
// walk then runs to the root, and a missing target is reported by reordered_sequence.
Result<CutPoint> find_cut_point(git_repository* repo, const ObjectId& tip, const std::unordered_set<ObjectId>& affected) {
    std::vector<ObjectId> walked;
    // Overwritten at each hit; as the walk goes from new to old, the last hit is the deepest.
    std::optional<ObjectId> deepest;
    {
        auto walk = first_parent_walk(repo, tip);
        if (!walk) return std::unexpected(std::move(walk.error()));
        std::size_t seen_affected = 0;
        bool complete = false;
        for (;;) {
            auto next = walk_next(walk->get());
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            walked.push_back(**next);
            if (affected.contains(**next)) {
                deepest = **next;
                ++seen_affected;
            }
            // Tested before the flag is set below, so the loop takes one more commit after the
            // last affected one. With A-B-C-D-E, tip E, and D and B affected, it collects E, D, C,
            // B, then A, which is the cut point.
            if (complete) break;
            if (seen_affected == affected.size()) complete = true;
        }
    }
    if (!deepest)
        return std::unexpected(BackendError::generic("Could not find any affected commits in current branch history"));

    // Stays the deepest commit itself when that is a root. The range built in prepare starts above
    // the cut point, so a root target is then missing from it and the move is refused.
    ObjectId cut_id = *deepest;
    git_commit* raw = nullptr;
    const git_oid oid = deepest->to_git_oid();
    if (auto r = sc::map_git_error_with_context(git_commit_lookup(&raw, repo, &oid), "Failed to find deepest affected commit");
        !r)
        return std::unexpected(std::move(r.error()));
    repository::CommitHandle deepest_commit(raw);
    if (git_commit_parentcount(deepest_commit.get()) > 0) {
        const git_oid* parent = git_commit_parent_id(deepest_commit.get(), 0);
        if (parent == nullptr)
            return std::unexpected(sc::with_context("Failed to get parent of deepest commit", sc::git_error_to_string(-1)));
        cut_id = ObjectId::from_git_oid(*parent);
    }
    return CutPoint{std::move(walked), cut_id};
}

// The affected range without the moved commits, with the moved block put before or after the
// target commit.
Result<std::vector<SharedCommit>> reordered_sequence(std::vector<SharedCommit> range,
                                                     const std::unordered_set<ObjectId>& move_set,
                                                     const std::vector<SharedCommit>& moved_block,
                                                     const ObjectId& target_commit_id, const std::string& placement) {
    // `range` is held by value, so its records can be moved out; it is not read again after this
    // loop.
    std::vector<SharedCommit> remainder;
    remainder.reserve(range.size());
    for (auto& c : range)
        if (!move_set.contains(c->id)) remainder.push_back(std::move(c));
    // Also fails when the target is itself among the moved commits, since those were just taken
    // out.
    const auto target_position = std::find_if(remainder.begin(), remainder.end(),
                                              [&](const SharedCommit& c) { return c->id == target_commit_id; });
    if (target_position == remainder.end())
        return std::unexpected(
            BackendError::generic(fmt::format("Target commit {} not found in commit range", target_commit_id)));
    // An index into the remainder, not into the original range. With range B, C, D, E, moving D
    // relative to B leaves B, C, E: "before" gives 0 and D, B, C, E; "after" gives 1 and B, D, C,
    // E.
    std::size_t insert_at = static_cast<std::size_t>(target_position - remainder.begin());
    if (placement == "after") {
        ++insert_at;
    } else if (placement != "before") {
        return std::unexpected(
            BackendError::generic(fmt::format("Invalid placement: {}. Expected 'before' or 'after'", placement)));
    }
    std::vector<SharedCommit> new_sequence(remainder.begin(), remainder.begin() + static_cast<std::ptrdiff_t>(insert_at));
    new_sequence.insert(new_sequence.end(), moved_block.begin(), moved_block.end());
    new_sequence.insert(new_sequence.end(), remainder.begin() + static_cast<std::ptrdiff_t>(insert_at), remainder.end());
    return new_sequence;
}

}  // namespace

// Refusals that need no history, such as an unsuitable branch or a missing committer, come before
// the walks and loads. The first failing step ends the planning and its error is passed on.
template <>
Result<ReorderCommitsPlan> ReorderCommitsOperation::prepare(const ExecutionContext& ctx) && {
    auto& log = operation_logger(kReorderLogTarget);
    git_repository* repo = &ctx.repo;
    // Without a shared cache, a private one serves the loads of this call.
    history::CommitCacheHandle cache = ctx.commit_cache ? ctx.commit_cache : history::make_commit_cache();
    const std::vector<ObjectId>& to_move = args.commit_ids_to_move;
    // A reference into args, whose string is moved into the plan at the end; it must not be read
    // after that.
    const std::string& target_ref = args.target_branch_ref.name;
    log.debug("Reorder-commits: Preparing plan to move {} commits {} {}", to_move.size(), args.placement,
              args.target_commit_id);

    // Where HEAD stands now goes into the plan: the engine's abort returns there, and so does its
    // finish when a conflict of a branch not checked out had detached HEAD.
    auto head = read_head_at_plan(repo);
    if (!head) return std::unexpected(std::move(head.error()));
    if (auto local = require_local_branch_target(repo, target_ref); !local) return std::unexpected(std::move(local.error()));
    // The replayed commits are signed by the committer git would name; without one nothing starts.
    if (auto identity = commits::require_commit_identity(repo, commits::IdentityRole::Committer); !identity)
        return std::unexpected(std::move(identity.error()));
    // Both walks start from this one value, and the engine later compares the branch with it
    // before moving it.
    auto tip = branch_tip(repo, target_ref);
    if (!tip) return std::unexpected(std::move(tip.error()));

    log.info("Reorder-commits: Loading {} commits to move from branch '{}'", to_move.size(), target_ref);
    auto moved_block = moved_block_in_history_order(repo, *cache, *tip, to_move, target_ref);
    if (!moved_block) return std::unexpected(std::move(moved_block.error()));
    log.info("Reorder-commits: Sorted {} commits topologically (oldest to newest)", moved_block->size());

    std::vector<ObjectId> affected_list = to_move;
    // The target counts as affected because it may lie below the moved commits: moving D before B
    // must replay from B on, not from D.
    affected_list.push_back(args.target_commit_id);
    log.info("Reorder-commits: Finding cut point from {} affected commits", affected_list.size());
    auto cut_point = find_cut_point(repo, *tip, std::unordered_set<ObjectId>(affected_list.begin(), affected_list.end()));
    if (!cut_point) return std::unexpected(std::move(cut_point.error()));
    const ObjectId cut_id = cut_point->cut_id;
    log.info("Reorder-commits: Cut point identified: {} (parent of deepest affected commit)", cut_id);
    auto cut = history::load_commits(repo, *cache, std::span<const ObjectId>(&cut_id, 1));
    if (!cut) return std::unexpected(std::move(cut.error()));
    // This record is the base the replay starts from, so there is no plan without it.
    if (cut->empty()) return std::unexpected(BackendError::generic("Failed to load cut point commit"));

    // The affected range: newer than the cut point, up to the tip, oldest first.
    std::vector<ObjectId>& walked = cut_point->walked;
    std::reverse(walked.begin(), walked.end());
    auto cut_position = std::find(walked.begin(), walked.end(), cut_id);
    // Drops the cut point and anything older. In the example above, A, B, C, D, E becomes B, C, D,
    // E.
    std::vector<ObjectId> range_ids(cut_position == walked.end() ? walked.begin() : cut_position + 1, walked.end());
    std::vector<SharedCommit> range;
    if (!range_ids.empty()) {
        // The records are taken to come back in the order of range_ids; reordered_sequence treats
        // their order as history order and does not sort.
        auto records = history::load_commits(repo, *cache, range_ids);
        if (!records) return std::unexpected(std::move(records.error()));
        range = std::move(*records);
    }
    log.info("Reorder-commits: Loaded {} commits in affected range", range.size());

    auto new_sequence = reordered_sequence(std::move(range), std::unordered_set<ObjectId>(to_move.begin(), to_move.end()),
                                           *moved_block, args.target_commit_id, args.placement);
    if (!new_sequence) return std::unexpected(std::move(new_sequence.error()));
    log.info("Reorder-commits: Reconstructed sequence with {} commits (moved {} commits {} target)",
             new_sequence->size(), moved_block->size(), args.placement);

    // Must be worked out before the return below, which moves both names away.
    const bool target_is_head = head->ref_name == target_ref;
    return ReorderCommitsPlan{std::move(*new_sequence), std::move(args.target_branch_ref.name),
                              std::move(head->ref_name),  std::move(cut->front()),
                              target_is_head,            *tip,
                              head->commit};
}

}  // namespace git_logic::operations
