/*
 * Rewrites one commit of a branch's own line, either with a new message or as two commits, and
 * replays everything above it onto the result. prepare does the checking and loading: it finds the
 * tip, collects the descendants oldest first and notes the tip's tree. execute then writes the
 * rewritten commits, replays the descendants in a batch, flushes it, and compares the final tree
 * with the noted one. The reference moves last, so a failure or cancel before that leaves the
 * branch where it was. The state carries the current tip and the commits still to replay from one
 * step to the next.
 */
#include "git_logic/operations/split_or_reword_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git_logic/commits/commit_identity.hpp"
#include "git_logic/commits/commit_message.hpp"
#include "git_logic/commits/commit_signature.hpp"
#include "git_logic/commits/object_batch.hpp"
#include "git_logic/commits/tree_from_intents.hpp"
#include "git_logic/commits/unreferenced_commit.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/sequencer/replay.hpp"
#include "git_logic/worktree/page_path_check.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using history::SharedCommit;

namespace {

constexpr const char* kPrefix = "Split-or-reword-commit: ";

spdlog::logger& logger() { return operation_logger(kSplitOrRewordLogTarget); }


// The processor always lends the repository's cache; a run without one reads through a cache of
// its own.
history::CommitCacheHandle cache_of(const ExecutionContext& ctx) {
    return ctx.commit_cache ? ctx.commit_cache : history::make_commit_cache();
}

// Loads a single commit by passing the id as a span of length one. An empty optional means the
// commit was not found, which is kept apart from an error so that each caller can word its own
// message.
Result<std::optional<SharedCommit>> load_one(git_repository* repo, history::CommitCache& cache, const ObjectId& id) {
    auto loaded = history::load_commits(repo, cache, std::span<const ObjectId>(&id, 1));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (loaded->empty()) return std::optional<SharedCommit>{};
    return std::optional(loaded->front());
}

// The commit the reference points at, and the reference's name for the plan.
struct OldTip {
    std::string ref_name;
    ObjectId id;
};

// With no target the tip comes from HEAD and the name is the literal "HEAD", which execute later
// compares against to choose how the reference is updated. A named branch must first pass the move
// guard, so a forbidden branch is refused while planning.
Result<OldTip> find_old_tip(git_repository* repo, const std::optional<shared_contracts::BranchRef>& target) {
    if (!target) {
        logger().info("{}Operating on workspace HEAD", kPrefix);
        git_reference* raw = nullptr;
        if (const int rc = git_repository_head(&raw, repo); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to get repository HEAD"));
        repository::ReferenceHandle head(raw);
        // git_repository_head has already followed a symbolic HEAD to the branch it names, so a
        // direct target is expected here.
        const git_oid* oid = git_reference_target(head.get());
        if (oid == nullptr) return std::unexpected(BackendError::generic("HEAD is not pointing to a commit"));
        return OldTip{"HEAD", ObjectId::from_git_oid(*oid)};
    }
    const std::string& name = target->name;
    logger().info("{}Operating on reference branch {}", kPrefix, name);
    if (auto allowed = refs::check_branch_may_move(repo, name); !allowed)
        return std::unexpected(std::move(allowed.error()));
    git_reference* raw = nullptr;
    if (const int rc = git_reference_lookup(&raw, repo, name.c_str()); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to find reference branch {}", name)));
    repository::ReferenceHandle ref(raw);
    // Unlike the HEAD lookup, this one does not follow symbolic references. One of those has no
    // direct target, gives null and is reported as an error.
    const git_oid* oid = git_reference_target(ref.get());
    if (oid == nullptr)
        return std::unexpected(BackendError::generic(fmt::format("Reference branch {} is not pointing to a commit", name)));
    return OldTip{name, ObjectId::from_git_oid(*oid)};
}

// The first-parent line from the tip down to just above `commit_id`, newest first.
Result<std::vector<ObjectId>> first_parent_line_above(git_repository* repo, const ObjectId& tip, const ObjectId& commit_id) {
    // An empty result has two readings: the tip is commit_id itself, or commit_id's history
    // already contains the tip. on_first_parent_line tells them apart. The walk also succeeds when
    // commit_id lies off the line, so its result must not be used before that check.
    git_revwalk* raw = nullptr;
    if (const int rc = git_revwalk_new(&raw, repo); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to create revwalk"));
    repository::RevwalkHandle walk(raw);
    const git_oid tip_oid = tip.to_git_oid();
    const git_oid hide_oid = commit_id.to_git_oid();
    if (const int rc = git_revwalk_push(walk.get(), &tip_oid); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to push tip to revwalk"));
    // Hiding commit_id leaves out the commit and its ancestors, which is what ends the walk just
    // above it.
    if (const int rc = git_revwalk_hide(walk.get(), &hide_oid); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to hide split commit from revwalk"));
    // Topological order puts children before their parents, so the last id collected is the oldest
    // one. on_first_parent_line and the later reversal both depend on that.
    if (const int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to set revwalk sorting"));
    if (const int rc = git_revwalk_simplify_first_parent(walk.get()); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to simplify revwalk"));
    std::vector<ObjectId> ids;
    git_oid oid{};
    for (;;) {
        const int rc = git_revwalk_next(&oid, walk.get());
        // GIT_ITEROVER is the normal end of the walk and not a failure, so it has to be tested
        // before the general check for negative codes.
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to get OID from revwalk"));
        ids.push_back(ObjectId::from_git_oid(oid));
    }
    // Clears libgit2's last error so that the finished walk leaves no stale message for later
    // error reporting.
    git_error_clear();
    return ids;
}

// Whether the commit lies on the tip's first-parent line, given that line down to just above it.
Result<bool> on_first_parent_line(git_repository* repo, history::CommitCache& cache, const ObjectId& commit_id,
                                  const ObjectId& tip, const std::vector<ObjectId>& newest_first) {
    // Take C <- D <- E with tip E and commit C: the line is {E, D}, and D's first parent is C, so
    // the answer is true. If C came in through a merge M whose first parent is A, and A and C both
    // sit on B, the line is {M, A}; A's first parent is B, so the answer is false. With an empty
    // line, the commit qualifies when it is the tip itself.
    if (newest_first.empty()) return tip == commit_id;
    auto oldest = load_one(repo, cache, newest_first.back());
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    // An oldest commit that cannot be found, or that is a root, counts as not on the line; front()
    // must not be reached with no parents.
    return *oldest && !(**oldest)->parent_oids.empty() && (**oldest)->parent_oids.front() == commit_id;
}

}  // namespace

// Consumes the operation: the messages, file choices and target are moved into the plan at the
// end, so args must stay intact until then. It creates no git objects and moves no reference, so
// any refusal here leaves the history as it was.
Result<SplitOrRewordCommitPlan> SplitOrRewordCommitOperation::prepare(const ExecutionContext& ctx) && {
    auto& log = logger();
    git_repository* repo = &ctx.repo;
    const history::CommitCacheHandle cache = cache_of(ctx);
    log.debug("{}Preparing plan for commit {}", kPrefix, args.commit_id);
    // A new message is held to what a new commit needs: a title.
    const bool split = !args.partial_file_operations.empty();
    // A plain reword has no second commit, so its second message is left out of the check and may
    // be empty.
    for (const auto* message : {&args.first_commit_message, split ? &args.second_commit_message : nullptr}) {
        // Trimming first means a title of nothing but whitespace is refused like an empty one.
        if (message != nullptr && commits::trim_unicode_whitespace(message->title).empty())
            return std::unexpected(BackendError::git(commits::kEmptyCommitMessage));
    }
    // The rewritten commits and every replayed one are signed by the committer git would name.
    if (auto identity = commits::require_commit_identity(repo, commits::IdentityRole::Committer); !identity)
        return std::unexpected(std::move(identity.error()));

    auto commit = load_one(repo, *cache, args.commit_id);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (!*commit)
        return std::unexpected(BackendError::generic(fmt::format("Failed to load commit to split {}", args.commit_id)));
    const SharedCommit& old_commit = **commit;
    // The parent count matters for a split alone. A merge may still be reworded, since that keeps
    // all its parents, and a root commit with no parent may be split.
    if (!args.partial_file_operations.empty() && old_commit->parent_oids.size() > 1)
        return std::unexpected(BackendError::generic(
            fmt::format("Cannot split merge commit {}: only a commit with one parent can be split", args.commit_id)));

    // Stays empty for a root commit, which the split reads as "nothing existed before". For a
    // merge being reworded this is the first parent.
    std::optional<SharedCommit> parent;
    if (!old_commit->parent_oids.empty()) {
        const ObjectId& parent_id = old_commit->parent_oids.front();
        auto loaded = load_one(repo, *cache, parent_id);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (!*loaded) return std::unexpected(BackendError::generic(fmt::format("Failed to load parent commit {}", parent_id)));
        parent = **loaded;
    }
    // Every chosen path passes the page path gate before anything is written. A path the commit
    // does not change is a fine choice: it stays as it is in both commits.
    for (const auto& op : args.partial_file_operations)
        if (auto checked = worktree::check_page_path(op.path); !checked) return std::unexpected(std::move(checked.error()));

    log.info("{}Finding descendants of commit {}", kPrefix, args.commit_id);
    auto tip = find_old_tip(repo, args.target_branch_ref);
    if (!tip) return std::unexpected(std::move(tip.error()));
    git_commit* raw_tip = nullptr;
    const git_oid tip_oid = tip->id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw_tip, repo, &tip_oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::CommitHandle tip_commit(raw_tip);
    // This tree is the yardstick for execute's integrity check: rewriting may change messages and
    // commit boundaries, but the content at the tip must come out the same.
    const ObjectId tip_tree_id = ObjectId::from_git_oid(*git_commit_tree_id(tip_commit.get()));

    auto line = first_parent_line_above(repo, tip->id, args.commit_id);
    if (!line) return std::unexpected(std::move(line.error()));
    // Only a commit on the tip's first-parent line can be rewritten by replaying what is above it.
    auto on_line = on_first_parent_line(repo, *cache, args.commit_id, tip->id, *line);
    if (!on_line) return std::unexpected(std::move(on_line.error()));
    if (!*on_line)
        return std::unexpected(BackendError::refusal(fmt::format(
            "Commit {} is not on the first-parent history of {}; only those commits can be split or reworded. "
            "Choose a commit of the branch's own line (git log --first-parent), or rewrite this one on the branch "
            "it was made on.",
            args.commit_id, tip->ref_name)));
    // The walk gives newest first and the replay needs oldest first, so {E, D} becomes {D, E}.
    // This has to come after on_first_parent_line, which takes the last element as the oldest.
    std::reverse(line->begin(), line->end());

    log.info("{}Found {} descendants to replay", kPrefix, line->size());
    std::vector<SharedCommit> descendants;
    if (!line->empty()) {
        auto loaded = history::load_commits(repo, *cache, *line);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        descendants = std::move(*loaded);
    }

    // The replay reads every parent of every descendant; load them into the cache now.
    std::vector<ObjectId> parent_ids;
    for (const auto& d : descendants) parent_ids.insert(parent_ids.end(), d->parent_oids.begin(), d->parent_oids.end());
    // Each descendant's first parent is usually the commit before it, but merges add side parents
    // and two merges can share one. Sorting brings equal ids together so that unique can drop the
    // repeats.
    std::sort(parent_ids.begin(), parent_ids.end());
    parent_ids.erase(std::unique(parent_ids.begin(), parent_ids.end()), parent_ids.end());
    if (!parent_ids.empty()) {
        log.info("{}Loading {} parent commits for merge-base", kPrefix, parent_ids.size());
        // The loaded records are not kept here; the call is made to fill the cache and to report a
        // failure before execute writes anything.
        if (auto loaded = history::load_commits(repo, *cache, parent_ids); !loaded)
            return std::unexpected(std::move(loaded.error()));
    }

    log.info("{}Plan prepared successfully", kPrefix);
    // The fields are filled by position, so this order must match the plan's declaration. The
    // tip's id goes along as the value the reference must still have when execute moves it.
    return SplitOrRewordCommitPlan{args.commit_id,
                                   std::move(args.first_commit_message),
                                   std::move(args.second_commit_message),
                                   std::move(args.partial_file_operations),
                                   std::move(args.target_branch_ref),
                                   old_commit,
                                   std::move(parent),
                                   std::move(descendants),
                                   tip->ref_name,
                                   tip->id,
                                   tip_tree_id};
}

// Starts with no tip, no remaining commits and the replay flag false. That flag makes execute
// write the rewritten commits before it replays anything.
SplitOrRewordCommitOperation::State SplitOrRewordCommitOperation::initial_state(Plan plan) {
    return State{std::nullopt, {}, share_plan(std::move(plan)), std::nullopt, false};
}

namespace {

// The record of a commit just written; `missing` when it cannot be found.
Result<SharedCommit> load_required(git_repository* repo, history::CommitCache& cache, const ObjectId& id,
                                   const char* missing) {
    auto loaded = load_one(repo, cache, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(BackendError::generic(missing));
    return **loaded;
}

// Whether `tree` holds something other than a folder at `path`.
bool holds_file(const git_tree* tree, const std::string& path) {
    // A path that is absent counts as no file, just as a folder does.
    const auto entry = repository::tree_entry_at(tree, path.c_str());
    return entry && !entry->is_folder();
}

// The older commit of a split: the commit's tree with each chosen path as the parent has it. A
// chosen path the commit does not change (absent from both sides included) needs nothing: it
// stays as it is in both commits. A chosen path the parent has below what the commit holds as
// a file takes that file's place (the file comes back in the newer commit), as git's reset of
// the path to the parent does.
Result<std::vector<shared_contracts::FileModificationIntent>> older_commit_intents(git_repository* repo,
                                                                                   const SplitOrRewordCommitPlan& plan) {
    namespace modification = shared_contracts::modification_action;
    std::vector<shared_contracts::FileModificationIntent> intents;
    auto commit_tree = repository::lookup_tree(repo, plan.commit->tree_id);
    if (!commit_tree) return std::unexpected(std::move(commit_tree.error()));
    // Stays unset for a root commit, where there is no parent tree to compare with.
    repository::TreeHandle parent_tree;
    if (plan.parent) {
        auto tree = repository::lookup_tree(repo, (*plan.parent)->tree_id);
        if (!tree) return std::unexpected(std::move(tree.error()));
        parent_tree = std::move(*tree);
    }
    for (const auto& op : plan.partial_file_operations) {
        // Equal entries on both sides mean the commit leaves this path alone, so no intent is
        // needed.
        if (repository::tree_entry_at(commit_tree->get(), op.path.c_str()) ==
            repository::tree_entry_at(parent_tree.get(), op.path.c_str()))
            continue;
        // In a root commit each differing path was added by the commit itself, so the older half
        // drops it and the newer half brings it back.
        if (!plan.parent) {
            intents.push_back({op.path, std::nullopt, modification::Delete{}});
            continue;
        }
        intents.push_back({op.path, std::nullopt,
                           modification::AddOrUpdate{shared_contracts::content_source::FromCommit{(*plan.parent)->id}}});
        // Clearing the way is needed just when the parent has a file at this path; the file must
        // then have folders above it.
        if (!holds_file(parent_tree.get(), op.path)) continue;
        // Tests each folder prefix of the path. For "a/b/c" these are "a" and then "a/b"; if the
        // commit holds "a/b" as a file, that file is deleted so that the parent's "a/b/c" can take
        // its place.
        for (std::size_t slash = op.path.find('/'); slash != std::string::npos; slash = op.path.find('/', slash + 1)) {
            const std::string above = op.path.substr(0, slash);
            if (holds_file(commit_tree->get(), above)) intents.push_back({above, std::nullopt, modification::Delete{}});
        }
    }
    return intents;
}

// The reworded commit, or the two commits of the split; returns the newest.
Result<SharedCommit> rewrite_commit(git_repository* repo, history::CommitCache& cache,
                                    const SplitOrRewordCommitPlan& plan) {
    // The commits written here are not yet reachable from any branch through this operation;
    // execute moves the reference after its last check. Both kinds of rewrite end on the old
    // commit's tree, which is what lets the descendants replay without a change in content.
    auto& log = logger();
    const auto& old_commit = *plan.commit;
    // The rewritten commits keep the old commit's author exactly: name, e-mail, time and zone.
    auto author = commits::read_commit_author(repo, old_commit.id);
    if (!author) return std::unexpected(std::move(author.error()));

    if (!plan.is_split()) {
        log.info("{}Pure reword mode (no files to split)", kPrefix);
        // Every parent stays: a reworded merge is still the same merge.
        auto id = commits::create_unreferenced_commit(repo, old_commit.tree_id, old_commit.parent_oids,
                                                        plan.first_commit_message, *author, *author);
        if (!id) return std::unexpected(std::move(id.error()));
        log.info("{}Created reworded commit {}", kPrefix, *id);
        return load_required(repo, cache, *id, "Failed to load reworded commit");
    }

    log.info("{}Performing commit split", kPrefix);
    auto intents = older_commit_intents(repo, plan);
    if (!intents) return std::unexpected(std::move(intents.error()));
    std::vector<ObjectId> parents;
    // A root commit has no parent to pass on, so the older half of its split becomes a root in
    // turn.
    if (plan.parent) parents.push_back((*plan.parent)->id);
    // The older commit takes the second message and the newer one takes the first. If the commit
    // changes a and b and b is chosen, the older commit holds the change to a with b as in the
    // parent, and the newer one adds the change to b under first_commit_message. Swapping the two
    // would put each message on the other's changes.
    auto older = commits::create_commit_from_file_modifications(repo, old_commit.tree_id, parents,
                                                                  plan.second_commit_message, *intents, *author, nullptr);
    if (!older) return std::unexpected(std::move(older.error()));
    log.info("{}Created first commit {}", kPrefix, *older);
    const ObjectId newer_parents[] = {*older};
    // The newer commit reuses the old tree as it is, so the two halves together give exactly the
    // old commit's content, whatever paths were chosen.
    auto newer = commits::create_unreferenced_commit(repo, old_commit.tree_id, newer_parents, plan.first_commit_message,
                                                       *author, *author);
    if (!newer) return std::unexpected(std::move(newer.error()));
    log.info("{}Created second commit {}", kPrefix, *newer);
    return load_required(repo, cache, *newer, "Failed to load second split commit");
}

}  // namespace

// Runs from the rewrite to the reference update in one call and ends as completed, cancelled or
// failed. The state is taken by value, so changes to it here are not seen by the caller on a
// cancel or an error.
Result<ExecutionOutcome<SplitOrRewordCommitOperation::State>> SplitOrRewordCommitOperation::execute(
    const ExecutionContext& ctx, State state) {
    auto& log = logger();
    git_repository* repo = &ctx.repo;
    const history::CommitCacheHandle cache = cache_of(ctx);
    const SplitOrRewordCommitPlan& plan = *state.plan;
    log.debug("{}Executing with {} remaining operations", kPrefix,
              state.replay_started ? state.remaining_commits.size() : 0);

    // The flag keeps the rewrite from running again for a state that has already passed it; such a
    // state goes on from its own tip and remaining commits.
    if (!state.replay_started) {
        auto rewritten = rewrite_commit(repo, *cache, plan);
        if (!rewritten) return std::unexpected(std::move(rewritten.error()));
        state.current_tip = std::move(*rewritten);
        state.remaining_commits = plan.descendants;
        state.replay_started = true;
    }

    // The replayed descendants stay in memory until the last one is made; their records reach
    // the shared commit cache only once the objects are on disk, so a cancel or a failure
    // leaves no record there of a commit that was never written.
    auto batch = commits::ObjectBatch::begin(repo);
    if (!batch) return std::unexpected(std::move(batch.error()));
    std::vector<SharedCommit> replayed;
    std::size_t next = 0;
    while (next < state.remaining_commits.size()) {
        // Checked before each descendant. A cancel here returns before the flush, so the commits
        // replayed so far are dropped with the batch. Once the loop is done, the flag is not
        // looked at again.
        if (ctx.cancel_flag.is_set()) return execution_outcome::Cancelled{};
        const SharedCommit descendant = state.remaining_commits[next++];
        // This refers to the tip inside the state, so it stands for the new commit once the tip is
        // advanced below.
        const SharedCommit& onto = *state.current_tip;
        log.info("{}Replaying descendant commit {} onto {}", kPrefix, descendant->id, onto->id);
        // Uses the batch's repository and not repo, because from the second replayed commit on,
        // the commit to build on may exist in the batch's memory alone.
        auto outcome = sequencer::rebase_commit_in_memory(batch->repository(), *descendant, *onto, *cache);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (auto* committed = std::get_if<sequencer::rebase_outcome::Committed>(&*outcome)) {
            log.info("{}Successfully replayed commit as {}", kPrefix, committed->new_commit_id);
            auto record = std::make_shared<const shared_contracts::CachedCommit>(std::move(committed->commit));
            // The record is copied into the list before it is moved into the tip; the other order
            // would store a null pointer for the cache step.
            replayed.push_back(record);
            state.current_tip = std::move(record);
        } else if (std::holds_alternative<sequencer::rebase_outcome::Empty>(*outcome)) {
            // The tip is left as it is, so the next descendant lands on the same commit and this
            // one disappears from the rewritten line.
            log.info("{}Skipping empty commit {} during replay", kPrefix, descendant->id);
        } else {
            // A conflict is not expected: the rewritten commit has the same tree as the old one,
            // so each descendant meets the content it was made on. If it happens, the unflushed
            // batch is given up.
            log.error("IMPOSSIBLE STATE: Conflict occurred during split_or_reword_commit descendant replay.");
            return std::unexpected(BackendError::generic(kSplitConflictText));
        }
    }
    state.remaining_commits.clear();
    // The flush has to come before both the cache update and the reference move, since each of
    // them would otherwise name commits that are not on disk.
    if (auto flushed = batch->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    for (const SharedCommit& record : replayed) cache->put(record->id, record);

    log.info("{}Finalizing operation with integrity check.", kPrefix);
    if (!state.current_tip)
        return std::unexpected(BackendError::generic("Operation state is invalid: no final parent commit found"));
    const SharedCommit& new_tip = *state.current_tip;
    // With no descendants this compares the rewritten commit's own tree; with some, the tree of
    // the last commit kept. A mismatch ends the operation while the reference still points at the
    // old tip, so the new commits are written but the branch does not take them.
    if (new_tip->tree_id != plan.tip_tree_id) {
        log.error("CRITICAL: Final tree of split operation ({}) does not match original tree ({}). Aborting to prevent "
                  "data loss.",
                  new_tip->tree_id.to_hex().substr(0, 7), plan.tip_tree_id.to_hex().substr(0, 7));
        return std::unexpected(BackendError::terminal(kSplitIntegrityText));
    }

    log.info("Integrity check passed. Updating reference: {}", plan.ref_name);
    // "HEAD" is the name find_old_tip gives when no target was set; a chosen branch carries its
    // own reference name.
    if (plan.ref_name == "HEAD") {
        // Detached or attached changes just the wording of the log line, yet a failure to find out
        // still stops the operation before the reference moves.
        const int detached = git_repository_head_detached(repo);
        if (detached < 0) return std::unexpected(BackendError::from_git_error(detached));
        log.info("{}Updating {} HEAD to {}", kPrefix, detached == 1 ? "detached" : "attached", new_tip->id);
    } else {
        log.info("{}Updating branch {} to {}", kPrefix, plan.ref_name, new_tip->id);
    }
    // Only from where the plan saw the branch: commits another program added meanwhile stay.
    auto moved = plan.ref_name == "HEAD"
                     ? refs::update_head_reference(repo, new_tip->id, plan.old_tip)
                     : refs::update_branch_reference(repo, plan.ref_name, new_tip->id, plan.old_tip);
    // On failure the new objects stay in the repository, but this operation has not reported the
    // branch as moved.
    if (!moved) return std::unexpected(std::move(moved.error()));
    log.info("{}Operation completed successfully", kPrefix);
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
