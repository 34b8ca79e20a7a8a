#pragma once
// SquashCommitsOperation: squashing commits into a target commit. Accepted end to end but
// not carried out yet: prepare loads and checks the commits it names (and can fail on the
// target), execute fails with "Commit squashing is not yet implemented" and changes nothing.
#include <memory>
#include <vector>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "shared_contracts/command_args.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::operations {

inline constexpr const char* kSquashCommitsLogTarget = "git_logic::operations::squash_commits";
inline constexpr const char* kSquashCommitsNotImplemented = "Commit squashing is not yet implemented";

struct SquashCommitsPlan {
    // The source ids that name a commit, in the order given.
    std::vector<history::SharedCommit> source_commits;
    shared_contracts::CommitMessage new_commit_message;
    history::SharedCommit target_commit;
};

struct SquashCommitsOperation {
    shared_contracts::SquashCommitsArgs args;

    using Plan = SquashCommitsPlan;
    using State = PendingActionState<Plan>;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
