#pragma once
// ReorderCommitsOperation: moves commits of a local branch to just before or just after a
// target commit of the same branch (its first-parent line) and rewrites the history above the
// lowest commit involved. prepare computes the new order of the rewritten range; execute is
// the replay engine.
#include <string>
#include <vector>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/replay_engine.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kReorderLogTarget = "git_logic::operations::reorder_commits";

struct ReorderCommitsPlan {
    std::vector<SharedCommit> new_sequence;  // the rewritten range in its new order, oldest first
    std::string target_branch_ref;
    std::string head_ref_name;               // "HEAD" when detached
    SharedCommit cut_point;                  // the commit the new sequence is rebuilt on
    bool target_is_head = false;
    shared_contracts::ObjectId target_tip;   // the branch's tip when planned
    shared_contracts::ObjectId head_commit;  // HEAD's commit when planned
};

ReplayPlanView replay_plan_view(const ReorderCommitsPlan& plan);

extern const ReplayFlavor kReorderFlavor;

using ReorderCommitsOperation = ReplayOperation<shared_contracts::ReorderCommitsArgs, ReorderCommitsPlan, kReorderFlavor>;
template <>
Result<ReorderCommitsPlan> ReorderCommitsOperation::prepare(const ExecutionContext& context) &&;

}  // namespace git_logic::operations
