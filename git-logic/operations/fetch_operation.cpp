#include "git_logic/operations/fetch_operation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/remotes/connectivity.hpp"
#include "git_logic/remotes/fetch_head.hpp"
#include "git_logic/remotes/fetch_plan.hpp"
#include "git_logic/remotes/fetch_ref_updates.hpp"
#include "git_logic/remotes/remote_transfer.hpp"

namespace git_logic::operations {

using remotes::Connectivity;
using remotes::FetchRefPlan;
using remotes::ListedRef;
using remotes::RefUpdate;
using remotes::RemotePtr;
using remotes::RemoteTransfer;
using remotes::access_failure;
using remotes::check_connected;
using remotes::fetch_head_text;
using remotes::listed_refs;
using remotes::local_remote_not_a_repository;
using remotes::own_listed_refs;
using remotes::plan_fetch_refs;
using remotes::resolve_fetch_route;
using remotes::transfer_remote;
using remotes::unconnected_text;
using remotes::write_fetch_head;

namespace sc = shared_contracts;

namespace {

using Outcome = ExecutionOutcome<FetchOperation::State>;

// After the download: the pack checked connected, then every reference of the plan decided and
// applied in one transaction, then FETCH_HEAD. A rejected reference fails the fetch, naming it and
// what did land.
Result<Outcome> finish_fetch(const ExecutionContext& ctx, const FetchPlan& plan, FetchRefPlan& refs,
                             const std::vector<ListedRef>& listed) {
    auto& log = operation_logger(kFetchLogTarget);
    const std::string url = auth_logic::redact_url_userinfo(plan.remote_url);
    remotes::add_backfilled_tags(ctx.repo, plan.route, listed, refs);
    std::vector<git_oid> tips;
    for (const auto& ref : refs.refs) tips.push_back(ref.oid);
    // Against every reference as it is before any moves (git's --not --all).
    const Connectivity connected = check_connected(ctx.repo, tips, remotes::reference_tips(ctx.repo), ctx.cancel_flag);
    if (connected.cancelled) {
        log.info("Fetch from remote {} stopped: the operation was cancelled", plan.remote_name);
        return Outcome{execution_outcome::Cancelled{}};
    }
    if (connected.missing) {
        std::string text = unconnected_text(url, *connected.missing);
        log.error("Fetch failed: {}", text);
        return std::unexpected(sc::BackendError::git(std::move(text)));
    }
    auto updates = remotes::decide_ref_updates(ctx.repo, refs);
    if (!updates) {
        log.error("Fetch failed: {}", updates.error().display());
        return std::unexpected(std::move(updates.error()));
    }
    if (auto applied = remotes::apply_ref_updates(ctx.repo, *updates, "fetch " + plan.remote_name); !applied) {
        log.error("Fetch failed: {}", applied.error().display());
        return std::unexpected(std::move(applied.error()));
    }
    if (auto written = write_fetch_head(ctx.repo, fetch_head_text(ctx.repo, refs, plan.route.url)); !written) {
        log.error("Fetch failed: {}", written.error().display());
        return std::unexpected(std::move(written.error()));
    }
    log.info("From {}", url);
    for (const auto& update : *updates)
        if (update.kind != RefUpdate::Kind::UpToDate) log.info("{}", remotes::update_line(update));
    if (std::ranges::any_of(*updates, [](const RefUpdate& u) { return u.kind == RefUpdate::Kind::Rejected; })) {
        std::string text = remotes::rejected_updates_text(url, *updates);
        log.error("Fetch failed: {}", text);
        return std::unexpected(sc::BackendError::refusal(std::move(text)));
    }
    log.info("Fetch completed successfully for remote: {}", plan.remote_name);
    return Outcome{execution_outcome::Completed{}};
}

}  // namespace

Result<FetchPlan> FetchOperation::prepare(const ExecutionContext& ctx) && {
    auto route = resolve_fetch_route(ctx.repo, args.remote_name);
    if (!route) return std::unexpected(std::move(route.error()));
    return FetchPlan{route->remote_name, route->url, std::move(*route)};
}

FetchOperation::State FetchOperation::initial_state(Plan plan) { return State{std::nullopt, share_plan(std::move(plan))}; }

Result<ExecutionOutcome<FetchOperation::State>> FetchOperation::execute(const ExecutionContext& ctx, State state) {
    const FetchPlan& plan = *state.plan;
    auto& log = operation_logger(kFetchLogTarget);
    if (plan.route.is_local()) {
        // As `git fetch` from ".": nothing is stored, FETCH_HEAD names the upstream.
        log.info("Fetching from the repository itself: the current branch's upstream is a local branch");
        auto refs = plan_fetch_refs(ctx.repo, plan.route, own_listed_refs(ctx.repo), kFetchLogTarget);
        if (!refs) {
            log.warn("Fetch refused: {}", refs.error().display());
            return std::unexpected(std::move(refs.error()));
        }
        if (auto written = write_fetch_head(ctx.repo, fetch_head_text(ctx.repo, *refs, plan.route.url)); !written) {
            log.error("Fetch failed: {}", written.error().display());
            return std::unexpected(std::move(written.error()));
        }
        log.info("Fetch completed successfully for remote: {}", plan.remote_name);
        return execution_outcome::Completed{};
    }
    log.info("Fetching from remote: {}", plan.remote_name);

    auto made = transfer_remote(ctx.repo, plan.remote_url);
    if (!made) return std::unexpected(std::move(made.error()));
    RemotePtr remote = std::move(*made);

    // A cancellation is seen by the transfer's callbacks, also one that came before it.
    RemoteTransfer transfer(kFetchLogTarget, ctx.accounts, ctx.cancel_flag, plan.remote_url);
    transfer.set_tag_option(plan.route.tags);
    git_fetch_options options;
    git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
    options.callbacks = transfer.callbacks();
    options.download_tags = plan.route.tags;
    options.prune = GIT_FETCH_NO_PRUNE;  // the plan prunes
    options.update_fetchhead = 0;        // written from the plan, as git writes it

    // Connected first to see what the remote has; the plan is made from that listing and the
    // download goes on over the same connection.
    int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &options.callbacks, &options.proxy_opts,
                                &options.custom_headers);
    std::vector<ListedRef> listed;
    std::optional<FetchRefPlan> refs;
    if (rc == 0) {
        transfer.check_listed_names(remote.get());
        listed = listed_refs(remote.get());
        auto planned = plan_fetch_refs(ctx.repo, plan.route, listed, kFetchLogTarget);
        if (!planned) {
            git_remote_disconnect(remote.get());
            log.warn("Fetch refused: {}", planned.error().display());
            return std::unexpected(std::move(planned.error()));
        }
        refs = std::move(*planned);
    }
    const std::vector<std::string> wanted = refs ? remotes::download_refspecs(ctx.repo, *refs) : std::vector<std::string>{};
    std::vector<char*> specs;
    for (const auto& spec : wanted) specs.push_back(const_cast<char*>(spec.c_str()));
    const git_strarray refspecs{specs.data(), specs.size()};
    if (rc == 0 && !wanted.empty()) rc = git_remote_download(remote.get(), &refspecs, &options);
    git_remote_disconnect(remote.get());
    remote.reset();
    if (rc == 0) return finish_fetch(ctx, plan, *refs, listed);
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
