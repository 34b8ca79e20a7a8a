#pragma once
// PushOperation: pushes the current branch as `git push [<remote>]` does (a publish as
// `git push -u <remote> <branch>`): to the remote the arguments name, or with no name to the
// branch's push remote as `git push` picks it; to every push URL of that remote; where the
// remote's push refspecs send it, else where push.default does, with its refusals (a publish:
// the branch of the same name) (remotes/route.hpp). Optionally with a lease: the remote branch is
// overwritten only while it still holds what its remote-tracking reference says (git push
// --force-with-lease). Where the branch lands is decided once each remote has listed its
// references, as git's match_push_refs decides it (remotes/push_ref_update.hpp): HEAD is the
// branch pushed, a short destination names what the remote has. An update git rejects (already
// exists, fetch first, needs force, non-fast-forward) or the remote refuses fails the push, named.
#include <string>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "git_logic/remotes/route.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kPushLogTarget = "git_logic::operations::push_operation";

struct PushPlan {
    std::string remote_name;
    std::string remote_url;     // the first push URL
    std::string local_branch;   // short name of the branch HEAD resolves to
    std::string remote_branch;  // the destination's name, short when it is a branch
    remotes::PushRoute route;            // every push URL, the destination and its tracking reference
    shared_contracts::PushMode mode = shared_contracts::PushMode::Default;
    bool set_upstream = false;
};

// The shared plan alone: push never pauses, a user action is dropped.
struct PushState {
    SharedPlan<PushPlan> plan;
};

struct PushOperation {
    shared_contracts::PushArgs args;

    using Plan = PushPlan;
    using State = PushState;
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
