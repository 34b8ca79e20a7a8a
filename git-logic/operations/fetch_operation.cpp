#include "git_logic/operations/fetch_operation.hpp"

#include <fmt/format.h>

#include <memory>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/operations/remote_transfer.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "shared_contracts/utf8.hpp"

namespace git_logic::operations {

namespace sc = shared_contracts;

Result<FetchPlan> FetchOperation::prepare(const ExecutionContext& ctx) && {
    auto url = configured_remote_url(ctx.repo, args.remote_name);
    if (!url) return std::unexpected(std::move(url.error()));
    return FetchPlan{std::move(args.remote_name), std::move(*url)};
}

FetchOperation::State FetchOperation::initial_state(Plan plan) { return State{std::nullopt, share_plan(std::move(plan))}; }

Result<ExecutionOutcome<FetchOperation::State>> FetchOperation::execute(const ExecutionContext& ctx, State state) {
    const FetchPlan& plan = *state.plan;
    auto& log = operation_logger(kFetchLogTarget);
    log.info("Fetching from remote: {}", plan.remote_name);

    auto looked_up = lookup_remote(ctx.repo, plan.remote_name);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    RemotePtr remote = std::move(*looked_up);

    // A cancellation is seen by the transfer's callbacks, also one that came before it.
    RemoteTransfer transfer(kFetchLogTarget, ctx.accounts, ctx.cancel_flag, plan.remote_url);
    git_fetch_options options;
    git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
    options.callbacks = transfer.callbacks();

    const int rc = git_remote_fetch(remote.get(), nullptr, &options, nullptr);
    remote.reset();
    if (rc == 0) {
        log.info("Fetch completed successfully for remote: {}", plan.remote_name);
        return execution_outcome::Completed{};
    }
    const sc::GitError error = sc::GitError::last(rc);
    if (transfer.cancelled()) {
        log.info("Fetch from remote {} stopped: the operation was cancelled", plan.remote_name);
        return execution_outcome::Cancelled{};
    }
    if (auto failure = access_failure(rc, error, transfer, kFetchLogTarget, "fetch from"))
        return std::unexpected(std::move(*failure));
    std::string text = auth_logic::redact_url_userinfo(error.text());
    if (auto missing = local_remote_not_a_repository(ctx.repo, plan.remote_url)) text = std::move(*missing);
    log.error("Fetch failed with git error: {}", text);
    return std::unexpected(sc::BackendError::git(std::move(text)));
}

}  // namespace git_logic::operations
