#pragma once
// UndoCommitOperation: takes back the commit HEAD points at and keeps its changes staged. With
// one parent the branch (or a detached HEAD) moves back to it by a soft reset; the branch's first
// commit is undone by deleting the branch reference, which leaves the branch unborn. Merge
// commits, commits other than HEAD's and a first commit on a detached HEAD are refused. The
// index and the working tree are never touched.
//
// Both moves happen only while HEAD's branch still points at the commit prepare saw: a branch
// another program moved meanwhile is left as it is and the operation fails naming both ids.
#include <optional>
#include <string>
#include <variant>

#include "git_logic/operations/operation.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kUndoCommitLogTarget = "git_logic::operations::undo_commit";

namespace undo_commit_plan {
// HEAD's commit has exactly one parent.
struct SoftResetToParent {
    shared_contracts::ObjectId parent_id;
    shared_contracts::ObjectId head_commit;  // the commit being undone
};
// HEAD's commit has no parent; `branch_ref` is the branch HEAD names.
struct DeleteBranchReference {
    std::string branch_ref;
    shared_contracts::ObjectId head_commit;
};
}  // namespace undo_commit_plan
using UndoCommitPlan = std::variant<undo_commit_plan::SoftResetToParent, undo_commit_plan::DeleteBranchReference>;

struct UndoCommitState {
    std::optional<shared_contracts::UserAction> pending_action;  // never used: undo does not pause
    UndoCommitPlan plan;
};

struct UndoCommitOperation {
    shared_contracts::ObjectId commit_id;

    using Plan = UndoCommitPlan;
    using State = UndoCommitState;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
