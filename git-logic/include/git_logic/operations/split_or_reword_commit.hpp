#pragma once
// SplitOrRewordCommitOperation: rewrites one commit of a branch's first-parent line.
//   reword (no paths given): a commit with the new message, the same tree and the same parents;
//   split (paths given): two commits, the older one with the commit's changes except those to
//   the paths, the newer one adding them, so that it ends with exactly the old tree.
// The commits above it on the first-parent line are then replayed in memory onto the new commit.
// The new tip's tree must equal the old tip's; only then the branch (or the detached HEAD) moves,
// and only from the commit the plan saw. The working tree and the index are never touched.
#include <optional>
#include <string>
#include <vector>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kSplitOrRewordLogTarget = "git_logic::operations::split_or_reword_commit";
inline constexpr const char* kSplitConflictText =
    "Split commit operation encountered unexpected conflict: An unexpected conflict occurred during the split "
    "operation. This indicates a potential repository state issue. Aborting to ensure data integrity.";
inline constexpr const char* kSplitIntegrityText =
    "Critical integrity check failure in split_or_reword_commit operation: Split commit integrity check failed: "
    "final file state would have been altered. Operation aborted.";

struct SplitOrRewordCommitPlan {
    shared_contracts::ObjectId commit_id;
    shared_contracts::CommitMessage first_commit_message;   // the reworded commit, or the newer of a split
    shared_contracts::CommitMessage second_commit_message;  // the older commit of a split
    std::vector<shared_contracts::PartialFileOperation> partial_file_operations;
    std::optional<shared_contracts::BranchRef> target_branch_ref;
    history::SharedCommit commit;
    std::optional<history::SharedCommit> parent;     // the first parent; none for a root commit
    std::vector<history::SharedCommit> descendants;  // first-parent line above the commit, oldest first
    std::string ref_name;                             // "HEAD" or the target branch
    shared_contracts::ObjectId old_tip;               // where ref_name pointed when the plan was made
    shared_contracts::ObjectId tip_tree_id;

    bool is_split() const { return !partial_file_operations.empty(); }
};

struct SplitOrRewordCommitState {
    std::optional<shared_contracts::UserAction> pending_action;  // never read: the operation does not pause
    std::vector<history::SharedCommit> remaining_commits;        // descendants still to replay, front first
    SharedPlan<SplitOrRewordCommitPlan> plan;
    std::optional<history::SharedCommit> current_tip;  // newest commit of the rewritten line so far
    bool replay_started = false;
};

struct SplitOrRewordCommitOperation {
    shared_contracts::SplitOrRewordCommitArgs args;

    using Plan = SplitOrRewordCommitPlan;
    using State = SplitOrRewordCommitState;

    // Refuses a split of a merge commit and a commit that is not on the first-parent line of the
    // branch's tip, besides what cannot be loaded. Changes nothing.
    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
