#pragma once
// CherryPickCommitsOperation: copies chosen commits, given in any order and from any branches,
// onto the tip of a local branch. prepare orders them ancestors first (one topological walk)
// and loads what the replay needs; execute is the replay engine.
#include <string>
#include <vector>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/replay_engine.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kCherryPickLogTarget = "git_logic::operations::cherry_pick_commits";

struct CherryPickCommitsPlan {
    std::vector<SharedCommit> commits_to_apply;  // replay order, oldest first
    std::string target_branch_ref;
    std::string head_ref_name;                   // "HEAD" when detached
    SharedCommit target_commit;                  // the target's tip when planned: the replay's base
    shared_contracts::ObjectId head_commit;      // HEAD's commit when planned
};

ReplayPlanView replay_plan_view(const CherryPickCommitsPlan& plan);

extern const ReplayFlavor kCherryPickFlavor;

using CherryPickCommitsOperation = ReplayOperation<shared_contracts::CherryPickArgs, CherryPickCommitsPlan, kCherryPickFlavor>;
template <>
Result<CherryPickCommitsPlan> CherryPickCommitsOperation::prepare(const ExecutionContext& context) &&;

}  // namespace git_logic::operations
