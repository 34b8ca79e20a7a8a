#pragma once
// FetchOperation: downloads from a named remote with the remote's own fetch refspecs, as
// `git fetch <remote>` does (with no name, from the current branch's remote, as `git fetch`;
// remotes/route.hpp), from the remote's first URL, authenticating with the signed-in accounts
// (see remote_transfer.hpp). A cancellation stops the transfer at its next callback.
#include <string>

#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/state_forms.hpp"
#include "git_logic/remotes/route.hpp"
#include "shared_contracts/command_args.hpp"

namespace git_logic::operations {

inline constexpr const char* kFetchLogTarget = "git_logic::operations::fetch_operation";

struct FetchPlan {
    std::string remote_name;
    std::string remote_url;  // as configured, user info included; redacted wherever shown
    remotes::FetchRoute route;        // refspecs and tag and prune settings; no remote_name: nothing to fetch
};

struct FetchOperation {
    shared_contracts::FetchArgs args;

    using Plan = FetchPlan;
    using State = PendingActionState<Plan>;
    static constexpr bool kWatchesCancellationWhileRunning = true;

    Result<Plan> prepare(const ExecutionContext& context) &&;
    static State initial_state(Plan plan);
    static Result<ExecutionOutcome<State>> execute(const ExecutionContext& context, State state);
};

}  // namespace git_logic::operations
