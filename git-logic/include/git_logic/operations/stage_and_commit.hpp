#pragma once
// StageAndCommitOperation: one new commit on top of HEAD made directly from the user's file
// modification intents (whole files, chosen lines, deletions, renames, conflict resolutions).
// The commit's tree is HEAD's tree changed by the intents; the index is never its source. The
// branch (or a detached HEAD) then moves to the commit, and the committed paths' index entries
// become the commit's entries, so lines the user did not choose stay unstaged.
//
// While another program's merge waits for its commit, the commit concludes it: the commits of
// MERGE_HEAD become further parents. After the branch has moved, the state files of that merge,
// cherry-pick or revert are removed as `git commit` removes them.
#include <vector>

#include "git_logic/commits/commit_message.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kStageAndCommitLogTarget = "git_logic::operations::stage_and_commit";
using commits::kEmptyCommitMessage;
inline constexpr const char* kNoFilesToCommit = "No files to commit";
inline constexpr const char* kLfsCommitNotSupported = "Git LFS is not yet supported for commit operations.";

struct StageAndCommitPlan {
    shared_contracts::CommitMessage commit_message;
    std::vector<shared_contracts::FileModificationIntent> file_modifications;
};

struct StageAndCommitOperation {
    shared_contracts::StageAndCommitArgs args;

    using Plan = StageAndCommitPlan;
    using State = PendingActionState<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    // Refuses, in this order: a blank title (Git "Commit message cannot be empty"), no intents
    // (Git "No files to commit"), a path Git LFS tracks (Generic). Changes nothing.
    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
