#pragma once
// The commit replay engine: the execute step shared by cherry-pick and reorder.
//
// A replay re-creates an ordered list of commits on a base commit, one in-memory three-way
// merge and one new commit object per commit, without touching the working tree, the index
// or any reference. Only at the end is the target branch moved (a compare-and-swap against
// the tip the plan saw), and only when that branch is HEAD's branch is the result checked
// out. A conflicting commit pauses the replay; the user's next action (abort, resolve in
// memory, check the conflict out to disk, resolve on disk, discard files) arrives with the
// next pass as the state's pending action.
//
// An operation that replays is a ReplayOperation: its own arguments, a plan with a
// `replay_plan_view` function, and the log texts of its flavor; it writes only its prepare.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::operations {

using history::SharedCommit;

// What the engine reads of an operation's plan; references into the shared plan.
struct ReplayPlanView {
    const std::vector<SharedCommit>& commits;  // replay order, oldest first
    const std::string& target_branch_ref;      // the reference moved at the end
    const std::string& head_ref_name;          // HEAD's reference when planned; "HEAD" when detached
    const SharedCommit& base_commit;           // the first tip the commits are replayed onto
    const shared_contracts::ObjectId& target_tip;  // the target's commit when planned
    const shared_contracts::ObjectId& head_commit; // HEAD's commit when planned
    bool target_is_head;                        // the target is the branch HEAD is attached to
};

// The progress of one replay, carried from pass to pass.
struct ReplayProgress {
    std::vector<SharedCommit> remaining_commits;  // the front is next; while paused, the conflicting one
    std::vector<SharedCommit> applied_commits;    // new commits so far (skipped ones add nothing)
    std::optional<sequencer::ConflictFileRecords> conflict_files;  // the last in-memory conflict
    SharedCommit current_tip;                     // the commit the next one is replayed onto
    bool head_detached_for_conflict = false;      // a conflict was checked out to disk
};

template <class Plan>
struct ReplayState {
    std::optional<shared_contracts::UserAction> pending_action;
    ReplayProgress progress;
    SharedPlan<Plan> plan;
};

// The first state of a replay: every commit of the plan remains, the tip is the base.
inline ReplayProgress initial_replay_progress(const ReplayPlanView& plan) {
    return ReplayProgress{plan.commits, {}, std::nullopt, plan.base_commit, false};
}

// The texts and small decisions that tell the two users of the engine apart. Every text with
// "{}" is a format string; a null text is not logged.
struct ReplayFlavor {
    const char* log_target;
    shared_contracts::ConflictOperation conflict_operation;  // CherryPick: ours is the target branch;
                                                             // Reorder: ours is the tip commit
    // A commit whose first parent already is the current tip is kept as it is (as a rebase
    // fast-forwards), instead of being written again.
    bool reuse_commits_in_place;
    const char* progress_label;        // "{}": the commit
    const char* final_progress_label;
    const char* attach_head_context;   // attaching HEAD to the target at the finish failed
    // Log records.
    const char* executing;             // debug; "{}": remaining commits
    const char* abort_requested;
    const char* reattached;            // "{}": the reference or commit HEAD is restored to
    const char* continue_in_memory;    // "{}": number of user modifications
    const char* added_unconflicted;    // "{}", "{}": added, total
    const char* resolved_in_memory;    // "{}": new commit
    const char* checkout_requested;
    const char* paused_on_disk;
    const char* continue_from_disk;    // "{}": number of modifications
    const char* resolved_on_disk;      // "{}": new commit
    const char* discard_requested;     // "{}": number of paths
    const char* discarded;             // "{}": number of paths or "all"
    const char* processing;            // "{}", "{}": commit, remaining
    const char* skipped;               // "{}": commit
    const char* applied;               // "{}", "{}": old, new
    const char* reused;                // "{}": commit kept in place
    const char* all_processed;
    const char* checking_out;          // "{}": final commit
    const char* not_checking_out;
    const char* completed;             // "{}", "{}": applied count, target reference
};

// The result of one pass without its state.
struct ReplayPass {
    enum class Kind { Completed, Cancelled, Paused, PausedWithConflictData };
    Kind kind = Kind::Completed;
    std::optional<shared_contracts::PauseReason> reason;
    sequencer::ConflictFileRecords conflict_files;
    bool filesystem_changed = false;
};

// One pass: carries out the pending action (if any), then replays what remains. `progress`
// is updated in place; on a pause it is the state to resume from.
Result<ReplayPass> run_replay_pass(const ExecutionContext& context, const ReplayFlavor& flavor,
                                   const ReplayPlanView& plan, std::optional<shared_contracts::UserAction> action,
                                   ReplayProgress& progress);

template <class Plan>
Result<ExecutionOutcome<ReplayState<Plan>>> execute_replay(const ExecutionContext& context,
                                                           const ReplayFlavor& flavor, ReplayState<Plan> state) {
    const ReplayPlanView view = replay_plan_view(*state.plan);
    std::optional<shared_contracts::UserAction> action = std::move(state.pending_action);
    state.pending_action.reset();
    auto pass = run_replay_pass(context, flavor, view, std::move(action), state.progress);
    if (!pass) return std::unexpected(std::move(pass.error()));
    switch (pass->kind) {
        case ReplayPass::Kind::Completed:
            return execution_outcome::Completed{};
        case ReplayPass::Kind::Cancelled:
            return execution_outcome::Cancelled{};
        case ReplayPass::Kind::Paused:
            return execution_outcome::Paused<ReplayState<Plan>>{std::move(state), std::move(*pass->reason),
                                                                pass->filesystem_changed};
        case ReplayPass::Kind::PausedWithConflictData:
            break;
    }
    return execution_outcome::PausedWithConflictData<ReplayState<Plan>>{
        std::move(state), std::move(pass->conflict_files), std::move(*pass->reason), pass->filesystem_changed};
}

// The operation shape every replay shares: the state is ReplayState<Plan>, the initial state
// starts the progress at the plan's first commit, and execute is the engine in `Flavor`. Each
// operation defines its prepare (an explicit specialization declared beside its alias).
template <class Args, class PlanT, const ReplayFlavor& Flavor>
struct ReplayOperation {
    Args args;

    using Plan = PlanT;
    using State = ReplayState<Plan>;
    // Waits on a filter (clean or smudge) end with a cancellation.
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;

    static State initial_state(Plan plan) {
        State state{std::nullopt, {}, share_plan(std::move(plan))};
        state.progress = initial_replay_progress(replay_plan_view(*state.plan));
        return state;
    }

    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state) {
        return execute_replay(context, Flavor, std::move(state));
    }
};

}  // namespace git_logic::operations
