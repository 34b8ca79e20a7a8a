/*
 * Creates a commit from a list of file modifications and moves HEAD to it. prepare turns away
 * requests on grounds that can be checked without building anything; execute then takes the index
 * lock, finds the base, and builds the tree and the commit. No reference names the new commit
 * until land_commit runs, so an error returned before that leaves the branch where it was. The
 * base found at the start supplies the parents, the starting tree and the head commit passed to
 * the landing.
 */
#include "git_logic/operations/stage_and_commit.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "git_logic/commits/commit_identity.hpp"
#include "git_logic/commits/commit_in_progress.hpp"
#include "git_logic/commits/commit_message.hpp"
#include "git_logic/commits/commit_selection.hpp"
#include "git_logic/commits/committed_index.hpp"
#include "git_logic/commits/tree_from_intents.hpp"
#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/commits/unreferenced_commit.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/progress.hpp"

namespace git_logic::operations {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

namespace {


// Where the new commit goes: its parents and the tree the intents change.
struct Base {
    // Kept apart from parents because land_commit needs HEAD's own commit, while parents may also
    // hold merge heads.
    std::optional<ObjectId> head_commit;  // nothing on an unborn branch
    // Empty for the first commit of a branch; execute appends the heads of a merge in progress.
    std::vector<ObjectId> parents;
    // HEAD's tree, or the empty tree when there is no commit yet, so later steps need no special
    // case.
    ObjectId tree_id;
};

// Resolves HEAD to its commit and tree. On an unborn branch it writes an empty tree instead and
// leaves head_commit and parents empty.
Result<Base> find_base(git_repository* repo) {
    Base base;
    git_reference* raw_head = nullptr;
    const int head_rc = git_repository_head(&raw_head, repo);
    if (head_rc == 0) {
        // The handle takes ownership straight away, so the early returns below release the
        // reference.
        repository::ReferenceHandle head(raw_head);
        git_object* raw_peeled = nullptr;
        // Peeling to GIT_OBJECT_COMMIT succeeds only with a commit, which is what makes the cast
        // below valid.
        if (const int rc = git_reference_peel(&raw_peeled, head.get(), GIT_OBJECT_COMMIT); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to peel HEAD reference to commit"));
        repository::CommitHandle commit(reinterpret_cast<git_commit*>(raw_peeled));
        base.head_commit = ObjectId::from_git_oid(*git_commit_id(commit.get()));
        base.parents.push_back(*base.head_commit);
        git_tree* raw_tree = nullptr;
        if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to get HEAD tree"));
        repository::TreeHandle tree(raw_tree);
        base.tree_id = ObjectId::from_git_oid(*git_tree_id(tree.get()));
        return base;
    }
    // Only an unborn branch means that there is no commit yet; any other code is a real failure
    // and must not lead to a commit without parents.
    if (head_rc != GIT_EUNBORNBRANCH) return std::unexpected(BackendError::from_git_error(head_rc));
    // libgit2 remembers the last error, and this one was expected; left in place, it could be
    // reported as the cause of a later failure.
    git_error_clear();
    // With no source tree the builder starts without entries. Writing it stores the empty tree as
    // an object, so the git_tree_lookup in execute works for a first commit too.
    git_treebuilder* raw_builder = nullptr;
    if (const int rc = git_treebuilder_new(&raw_builder, repo, nullptr); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to create empty tree builder"));
    std::unique_ptr<git_treebuilder, decltype(&git_treebuilder_free)> builder(raw_builder, git_treebuilder_free);
    git_oid empty{};
    if (const int rc = git_treebuilder_write(&empty, builder.get()); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to write empty tree"));
    base.tree_id = ObjectId::from_git_oid(empty);
    return base;
}

}  // namespace

// Nothing is moved out of args until every check has passed.
Result<StageAndCommitPlan> StageAndCommitOperation::prepare(const ExecutionContext& ctx) && {
    auto& log = operation_logger(kStageAndCommitLogTarget);
    log.debug("Stage-and-commit: Preparing plan");
    // A title of whitespace alone, such as three spaces, counts as empty. The trimmed text serves
    // only this test.
    if (commits::trim_unicode_whitespace(args.commit_message.title).empty())
        return std::unexpected(BackendError::git(kEmptyCommitMessage));
    if (args.file_modifications.empty()) return std::unexpected(BackendError::git(kNoFilesToCommit));
    // One LFS path refuses the whole request: with two ordinary files and one tracked by LFS, none
    // is committed.
    for (const auto& intent : args.file_modifications) {
        if (commits::is_lfs_tracked_path(&ctx.repo, intent.path))
            return std::unexpected(BackendError::generic(kLfsCommitNotSupported));
    }
    // The identities are looked up only to see whether they exist, so a missing one is reported
    // before execute takes the lock or writes an object.
    for (const auto role : {commits::IdentityRole::Author, commits::IdentityRole::Committer}) {
        if (auto identity = commits::require_commit_identity(&ctx.repo, role); !identity)
            return std::unexpected(std::move(identity.error()));
    }
    log.info("Stage-and-commit: Plan prepared with {} file modifications", args.file_modifications.size());
    return StageAndCommitPlan{std::move(args.commit_message), std::move(args.file_modifications)};
}

StageAndCommitOperation::State StageAndCommitOperation::initial_state(Plan plan) {
    return State{std::nullopt, share_plan(std::move(plan))};
}

Result<ExecutionOutcome<StageAndCommitOperation::State>> StageAndCommitOperation::execute(const ExecutionContext& ctx,
                                                                                         State state) {
    auto& log = operation_logger(kStageAndCommitLogTarget);
    git_repository* repo = &ctx.repo;
    // state is a by-value parameter that lives until execute returns, so this reference into its
    // plan stays valid throughout.
    const StageAndCommitPlan& plan = *state.plan;
    log.debug("Stage-and-commit: Executing plan");
    log.info("Stage-and-commit: Processing {} file modifications", plan.file_modifications.size());
    repository::send_progress_message(ctx.status_sender, ctx.metadata, "Creating commit from file modifications", 1, 2);

    // As `git commit`: the index lock first, so that a failure before the branch moves changes
    // nothing, and the index the commit leaves is written under the same lock.
    auto lock = worktree::IndexLock::acquire(repo);
    if (!lock) return std::unexpected(std::move(lock.error()));

    // HEAD is read after the lock is taken, and this one reading supplies the tree, the first
    // parent and the head commit used at landing.
    auto base = find_base(repo);
    if (!base) return std::unexpected(std::move(base.error()));

    // A merge another program started and left for its commit: this commit concludes it.
    auto merge_heads = commits::read_merge_heads(repo);
    if (!merge_heads) return std::unexpected(std::move(merge_heads.error()));
    if (!merge_heads->empty()) {
        log.info("Stage-and-commit: Concluding the merge in progress with {} merged commits", merge_heads->size());
        // Appended after HEAD's commit, which must stay the first parent: HEAD at A with merge
        // heads B and C gives the parents A, B, C.
        base->parents.insert(base->parents.end(), merge_heads->begin(), merge_heads->end());
    }

    // Base holds only the tree's id, while the selection check and the intent processing need the
    // loaded tree.
    git_tree* raw_base_tree = nullptr;
    const git_oid base_tree_oid = base->tree_id.to_git_oid();
    if (const int rc = git_tree_lookup(&raw_base_tree, repo, &base_tree_oid); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to find base tree"));
    repository::TreeHandle base_tree(raw_base_tree);

    // Nothing unresolved is committed, and a merge is concluded with all it staged.
    if (auto selected = commits::check_commit_selection(repo, base_tree.get(), plan.file_modifications,
                                                          !merge_heads->empty());
        !selected)
        return std::unexpected(std::move(selected.error()));

    // The resulting list is used twice, for the new tree and for the index entries, so that both
    // cover the same paths.
    auto modifications =
        commits::process_file_modification_intents(repo, base_tree.get(), plan.file_modifications, nullptr);
    if (!modifications) return std::unexpected(std::move(modifications.error()));
    log.info("Applying {} tree modifications", modifications->size());

    auto new_tree = commits::create_modified_tree(repo, base->tree_id, *modifications);
    if (!new_tree) return std::unexpected(std::move(new_tree.error()));

    auto new_commit =
        commits::create_unreferenced_commit(repo, *new_tree, base->parents, plan.commit_message, std::nullopt, std::nullopt);
    if (!new_commit) return std::unexpected(std::move(new_commit.error()));

    // Staging comes before the landing: if it fails, the return leaves HEAD on its old commit and
    // the new commit unreferenced.
    if (auto staged = commits::stage_index_entries_from_tree(repo, *lock, *new_tree, *modifications); !staged)
        return std::unexpected(std::move(staged.error()));

    // head_commit is the commit this one was built on, or nothing for a first commit.
    if (auto landed = commits::land_commit(repo, *lock, "HEAD", *new_commit, base->head_commit); !landed)
        return std::unexpected(std::move(landed.error()));

    // The commit has landed: a state file that stays is a warning, not a failed commit.
    if (auto cleaned = commits::remove_state_files_after_commit(repo); !cleaned)
        log.warn("Stage-and-commit: {}", cleaned.error().display());
    log.info("Successfully updated HEAD and index");

    const std::string id = new_commit->to_hex();
    repository::send_progress_string(ctx.status_sender, ctx.metadata, fmt::format("Successfully created commit {}", id), 2, 2);
    log.info("Stage-and-commit: Operation completed successfully - created commit {}", id);
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
