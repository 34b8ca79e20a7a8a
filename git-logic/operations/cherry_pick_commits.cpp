/*
 * Plans a cherry-pick onto a local branch and supplies the settings and texts with which the
 * shared replay runs it. Preparation checks HEAD, the branch and the committer first, then
 * resolves the branch's tip, sorts the picks so that ancestors come first, and loads them with
 * their parents through the commit cache. The plan holds the loaded picks, the target's name and
 * commit, and HEAD as it was read at the start. The replay sees that plan through a view.
 */
#include "git_logic/operations/cherry_pick_commits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "git_logic/commits/commit_identity.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/operations/replay_plan_support.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::operations {

namespace sc = shared_contracts;
using sc::BackendError;
using sc::ObjectId;

// The placeholders are part of the contract with the code that fills them: "applied" takes two
// values and "skipped" one, so a changed text must keep their number and order. "reused" is null
// because commits are not reused in place here.
const ReplayFlavor kCherryPickFlavor{
    .log_target = kCherryPickLogTarget,
    .conflict_operation = sc::ConflictOperation::CherryPick,
    .reuse_commits_in_place = false,
    .progress_label = "Cherry-picking commit {}",
    .final_progress_label = "Cherry-pick: All commits processed, finalizing operation",
    .attach_head_context = "Failed to attach HEAD to target branch after cherry-pick",
    .executing = "Cherry-pick: Executing plan with {} remaining commits",
    .abort_requested = "Cherry-pick: User requested abort",
    .reattached = "Successfully re-attached HEAD to original branch for abort for reference {}",
    .continue_in_memory =
        "Cherry-pick: Continuing after in-memory conflict resolution with {} user-provided file modifications",
    .added_unconflicted = "Cherry-pick: Added {} unconflicted files, total {} file modifications",
    .resolved_in_memory = "Cherry-pick: Successfully resolved in-memory conflict and created commit {}",
    .checkout_requested = "Cherry-pick: User requested to check out conflict to disk.",
    .paused_on_disk = "Cherry-pick operation paused. User must now resolve conflicts on disk.",
    .continue_from_disk = "Cherry-pick: Continuing after external conflict resolution with {} file modifications",
    .resolved_on_disk = "Cherry-pick: Successfully resolved conflict and created commit {}",
    .discard_requested = "Cherry-pick: User requested to discard {} files while paused",
    .discarded = "Cherry-pick: Successfully discarded {} changes",
    .processing = "Cherry-pick: Processing commit {} (remaining: {})",
    .skipped = "Cherry-pick: Skipping empty commit {}",
    .applied = "Cherry-pick: Successfully applied commit {} -> {}",
    .reused = nullptr,
    .all_processed = "Cherry-pick: All commits processed, finalizing operation",
    .checking_out = "Cherry-pick: Target branch is current HEAD, doing safe checkout",
    .not_checking_out = "Cherry-pick: Target branch is different from current HEAD, skipping checkout and HEAD update",
    .completed = "Cherry-pick: Operation completed successfully with {} commits applied",
};

// The last field is true only when HEAD's recorded name equals the target branch's name; it is a
// comparison of names, so another branch at the same commit gives false. The target commit must
// not be null, which the preparation ensures.
ReplayPlanView replay_plan_view(const CherryPickCommitsPlan& plan) {
    return ReplayPlanView{plan.commits_to_apply,   plan.target_branch_ref, plan.head_ref_name,
                          plan.target_commit,      plan.target_commit->id, plan.head_commit,
                          plan.head_ref_name == plan.target_branch_ref};
}

namespace {

// A common ancestor of every picked commit, found pairwise: each step's result is an ancestor of
// all the picks below it, and a chain of picks costs about its length per level. Nothing where
// some picks share no history.
Result<std::optional<git_oid>> common_ancestor(git_repository* repository, std::vector<git_oid> level) {
    // Each round halves the list, rounding up: five ids become three, then two, then one. The list
    // must not be empty, since its front is returned at the end. A repeated id does no harm, as
    // the merge base of a commit with itself is that commit.
    while (level.size() > 1) {
        std::vector<git_oid> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
            git_oid base{};
            if (const int rc = git_merge_base(&base, repository, &level[i], &level[i + 1]); rc < 0) {
                git_error_clear();
                // Unrelated histories are an ordinary answer here, not a failure; other errors
                // stop the search.
                if (rc == GIT_ENOTFOUND) return std::nullopt;
                return std::unexpected(BackendError::from_git_error(rc));
            }
            next.push_back(base);
        }
        // With an odd count the last id has no partner and moves up unchanged, so it still takes
        // part in a later round.
        if (level.size() % 2 == 1) next.push_back(level.back());
        level = std::move(next);
    }
    return level.front();
}

// Hides from `walk` everything below a common ancestor of the picked commits. Every pick is a
// descendant of (or is) that ancestor, so none is hidden, and the walk covers only the commits
// between it and the picks, not the whole history down to the root. Hiding is only a shortcut:
// where it cannot be done, the walk goes all the way.
Result<void> hide_below_common_ancestor(git_repository* repository, git_revwalk* walk, const std::vector<ObjectId>& ids) {
    std::vector<git_oid> oids;
    oids.reserve(ids.size());
    for (const ObjectId& id : ids) oids.push_back(id.to_git_oid());
    auto ancestor = common_ancestor(repository, std::move(oids));
    if (!ancestor) return std::unexpected(std::move(ancestor.error()));
    if (!*ancestor) return {};
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repository, &**ancestor); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    const repository::CommitHandle base(raw);
    // The ancestor's parents are hidden and not the ancestor itself, because it may be one of the
    // picks: for a commit and its child, the base is the commit. A root commit has no parents, so
    // nothing is hidden.
    for (unsigned int p = 0; p < git_commit_parentcount(base.get()); ++p)
        if (git_revwalk_hide(walk, git_commit_parent_id(base.get(), p)) < 0) git_error_clear();
    return {};
}

// The picked ids, each once, ancestors before descendants.
Result<std::vector<ObjectId>> topological_order(git_repository* repository, const std::vector<ObjectId>& ids) {
    // Returning early also protects the ancestor search, which needs at least one id.
    if (ids.empty()) return std::vector<ObjectId>{};
    git_revwalk* raw = nullptr;
    if (const int rc = git_revwalk_new(&raw, repository); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    repository::RevwalkHandle walk(raw);
    // Topological sorting alone gives children before parents; reversing it gives the order in
    // which picks can be replayed.
    if (const int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    for (const ObjectId& id : ids) {
        const git_oid oid = id.to_git_oid();
        if (auto r = sc::map_git_error_with_context(git_revwalk_push(walk.get(), &oid),
                                                    fmt::format("Failed to push commit {} to revwalk", id));
            !r)
            return std::unexpected(std::move(r.error()));
    }
    if (auto hidden = hide_below_common_ancestor(repository, walk.get(), ids); !hidden)
        return std::unexpected(std::move(hidden.error()));
    // The set drops repeated ids, and the walk gives a commit once, so a pick named twice is
    // applied once.
    const std::unordered_set<ObjectId> wanted(ids.begin(), ids.end());
    std::vector<ObjectId> ordered;
    ordered.reserve(wanted.size());
    git_oid next{};
    for (;;) {
        const int rc = git_revwalk_next(&next, walk.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(BackendError::from_git_error(rc));
        const ObjectId id = ObjectId::from_git_oid(next);
        // The walk also passes commits that lie between the picks. In a line A, B, C, D with D and
        // B picked, the base is B and A is hidden; the walk gives B, C, D, and B, D are kept.
        if (wanted.contains(id)) ordered.push_back(id);
    }
    git_error_clear();
    return ordered;
}

}  // namespace

// Consumes the operation: the branch name is moved into the plan at the end, so the texts that
// quote it must be built before that. Nothing in the repository is changed by the steps shown
// here.
template <>
Result<CherryPickCommitsPlan> CherryPickCommitsOperation::prepare(const ExecutionContext& ctx) && {
    auto& log = operation_logger(kCherryPickLogTarget);
    git_repository* repo = &ctx.repo;
    // Without a shared cache a private one serves the loads of this preparation.
    history::CommitCacheHandle cache = ctx.commit_cache ? ctx.commit_cache : history::make_commit_cache();
    log.debug("Cherry-pick: Preparing plan for {} commits on branch '{}'", args.commit_ids.size(),
              args.target_branch_ref.name);

    auto head = read_head_at_plan(repo);
    if (!head) return std::unexpected(std::move(head.error()));
    if (auto local = require_local_branch_target(repo, args.target_branch_ref.name); !local)
        return std::unexpected(std::move(local.error()));
    // The replayed commits are signed by the committer git would name; without one nothing starts.
    if (auto identity = commits::require_commit_identity(repo, commits::IdentityRole::Committer); !identity)
        return std::unexpected(std::move(identity.error()));

    git_reference* raw_target = nullptr;
    if (auto r = sc::map_git_error_with_context(
            git_reference_lookup(&raw_target, repo, args.target_branch_ref.name.c_str()),
            fmt::format("Target branch reference '{}' not found", args.target_branch_ref.name));
        !r)
        return std::unexpected(std::move(r.error()));
    repository::ReferenceHandle target_ref(raw_target);
    git_object* raw_peeled = nullptr;
    // Peeling follows the reference to a commit, so the plan starts from a commit id even if the
    // reference is symbolic.
    if (auto r = sc::map_git_error_with_context(git_reference_peel(&raw_peeled, target_ref.get(), GIT_OBJECT_COMMIT),
                                                fmt::format("Failed to get target branch '{}' commit",
                                                            args.target_branch_ref.name));
        !r)
        return std::unexpected(std::move(r.error()));
    // The id is copied out before the object that owns it is freed.
    const ObjectId target_id = ObjectId::from_git_oid(*git_object_id(raw_peeled));
    git_object_free(raw_peeled);

    auto ordered = topological_order(repo, args.commit_ids);
    if (!ordered) return std::unexpected(std::move(ordered.error()));
    repository::write_ops_logger().info("Cherry-pick prepared: {} commits to branch '{}'", ordered->size(),
                                       args.target_branch_ref.name);

    log.info("Cherry-pick: Loading {} commits to apply", ordered->size());
    auto commits = history::load_commits(repo, *cache, *ordered);
    if (!commits) return std::unexpected(std::move(commits.error()));

    std::vector<ObjectId> parents;
    // A merge adds all its parents and a root commit none. Sorting brings equal ids together so
    // that the duplicates can be erased: picks B and C with parents A and B leave A and B to load.
    for (const auto& c : *commits) parents.insert(parents.end(), c->parent_oids.begin(), c->parent_oids.end());
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    if (!parents.empty()) {
        log.info("Cherry-pick: Loading {} parent commits for merge-base", parents.size());
        // The loaded parents are not put into the plan, but one that cannot be loaded fails the
        // preparation here, before any pick is applied.
        if (auto loaded = history::load_commits(repo, *cache, parents); !loaded)
            return std::unexpected(std::move(loaded.error()));
    }

    log.info("Cherry-pick: Loading target commit");
    auto target = history::load_commits(repo, *cache, std::span<const ObjectId>(&target_id, 1));
    if (!target) return std::unexpected(std::move(target.error()));
    // A successful load may still be empty, and the plan takes the first element below.
    if (target->empty())
        return std::unexpected(
            BackendError::generic(fmt::format("Failed to load target commit {}", target_id.short_hex())));

    log.info("Cherry-pick: Plan prepared with {} commits to apply", commits->size());
    return CherryPickCommitsPlan{std::move(*commits), std::move(args.target_branch_ref.name), std::move(head->ref_name),
                                 std::move(target->front()), head->commit};
}

}  // namespace git_logic::operations
