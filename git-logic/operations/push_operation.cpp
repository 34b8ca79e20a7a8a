#include "git_logic/operations/push_operation.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/remotes/local_push_hooks.hpp"
#include "git_logic/remotes/local_receive_rules.hpp"
#include "git_logic/remotes/remote_transfer.hpp"

namespace git_logic::operations {

using remotes::RefusedUpdate;
using remotes::RemotePtr;
using remotes::RemoteTransfer;
using remotes::access_failure;
using remotes::is_non_fast_forward;
using remotes::kNonFastForwardText;
using remotes::local_push_hooks_refusal;
using remotes::local_push_target;
using remotes::local_receive_refusal;
using remotes::local_remote_not_a_repository;
using remotes::resolve_push_route;
using remotes::transfer_remote;
using remotes::with_remote_messages;

namespace sc = shared_contracts;

namespace {

std::string_view mode_name(sc::PushMode mode) { return mode == sc::PushMode::Default ? "Default" : "ForceWithLease"; }

std::string short_id(const std::optional<git_oid>& id) {
    if (!id) return "nothing";
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, 8, &*id);
    return text;
}

// The lease: with the connection open, the remote branch must still be what its
// remote-tracking reference (through the remote's fetch refspecs) says; both absent, or no
// tracking reference at all, counts as unmoved.
Result<void> check_lease(git_repository& repo, git_remote& remote, const PushPlan& plan) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (int rc = git_remote_ls(&heads, &count, &remote); rc < 0)
        return std::unexpected(sc::with_context("Failed to read the remote's branches", sc::git_error_to_string(rc)));
    const std::string& remote_ref = plan.route.destination;
    std::optional<git_oid> on_remote;
    for (size_t i = 0; i < count; ++i)
        if (remote_ref == heads[i]->name) on_remote = heads[i]->oid;

    std::optional<git_oid> expected;
    if (const auto& tracking = plan.route.tracking) {
        git_oid id;
        if (int rc = git_reference_name_to_id(&id, &repo, tracking->c_str()); rc == 0) {
            expected = id;
        } else if (rc != GIT_ENOTFOUND) {
            return std::unexpected(
                sc::with_context(fmt::format("Failed to read '{}'", *tracking), sc::git_error_to_string(rc)));
        } else {
            git_error_clear();
        }
    }
    const bool same = on_remote.has_value() == expected.has_value() &&
                      (!on_remote || git_oid_equal(&*on_remote, &*expected));
    if (same) return {};
    return std::unexpected(sc::BackendError::refusal(fmt::format(
        "Force push refused: the remote branch '{}/{}' has moved since it was last fetched (remote has {}, "
        "expected {}). Fetch and review the remote changes before forcing.",
        plan.remote_name, plan.remote_branch, short_id(on_remote), short_id(expected))));
}

Result<void> write_upstream(git_repository& repo, const PushPlan& plan) {
    git_config* raw = nullptr;
    if (int rc = git_repository_config(&raw, &repo); rc < 0) return std::unexpected(sc::BackendError::from_git_error(rc));
    std::unique_ptr<git_config, decltype(&git_config_free)> config(raw, git_config_free);
    const std::string remote_key = fmt::format("branch.{}.remote", plan.local_branch);
    const std::string merge_key = fmt::format("branch.{}.merge", plan.local_branch);
    if (int rc = git_config_set_string(config.get(), remote_key.c_str(), plan.remote_name.c_str()); rc < 0)
        return std::unexpected(sc::BackendError::from_git_error(rc));
    if (int rc = git_config_set_string(config.get(), merge_key.c_str(), plan.route.destination.c_str()); rc < 0)
        return std::unexpected(sc::BackendError::from_git_error(rc));
    return {};
}

// After a push git moves the destination's remote-tracking reference to what was pushed.
void update_tracking_ref(git_repository& repo, const PushPlan& plan, const git_oid& pushed) {
    if (!plan.route.tracking) return;
    git_reference* raw = nullptr;
    if (git_reference_create(&raw, &repo, plan.route.tracking->c_str(), &pushed, 1, "update by push") < 0) {
        operation_logger(kPushLogTarget).warn("Failed to update {}: {}", *plan.route.tracking,
                                              sc::GitError::last(-1).text());
        git_error_clear();
        return;
    }
    git_reference_free(raw);
}

}  // namespace

Result<PushPlan> PushOperation::prepare(const ExecutionContext& ctx) && {
    auto route = resolve_push_route(ctx.repo, args.remote_name,
                                    args.set_upstream ? remotes::PushNaming::Branch : remotes::PushNaming::RemoteOnly);
    if (!route) return std::unexpected(std::move(route.error()));
    std::string remote_branch = route->destination.starts_with("refs/heads/") ? route->destination.substr(11)
                                                                               : route->destination;
    PushPlan plan{route->remote_name, route->urls.front(), route->local_branch, std::move(remote_branch),
                  std::move(*route), args.mode, args.set_upstream};
    return plan;
}

PushOperation::State PushOperation::initial_state(Plan plan) { return State{share_plan(std::move(plan))}; }

namespace {

using PushResult = Result<ExecutionOutcome<PushState>>;

// One push URL with its transfer, connected for a push before anything is written anywhere.
struct PushConnection {
    std::string url;
    RemotePtr remote;
    std::unique_ptr<RemoteTransfer> transfer;
    git_push_options options{};
};

// The report of a failed libgit2 call of `connection`'s transfer.
PushResult transfer_failure(const ExecutionContext& ctx, const PushPlan& plan, PushConnection& connection, int rc) {
    auto& log = operation_logger(kPushLogTarget);
    const sc::GitError error = sc::GitError::last(rc);
    connection.remote.reset();
    const RemoteTransfer& transfer = *connection.transfer;
    if (transfer.cancelled()) {
        log.info("Push to remote {} stopped: the operation was cancelled", plan.remote_name);
        return execution_outcome::Cancelled{};
    }
    if (auto failure = access_failure(rc, error, transfer, kPushLogTarget, "push to"))
        return std::unexpected(std::move(*failure));
    if (is_non_fast_forward(rc, error.message))
        return std::unexpected(sc::BackendError::refusal(fmt::format(fmt::runtime(kNonFastForwardText), error.message)));
    std::string text = with_remote_messages(auth_logic::redact_url_userinfo(error.text()), transfer);
    if (auto missing = local_remote_not_a_repository(ctx.repo, connection.url)) text = std::move(*missing);
    log.error("Push failed with git error: {}", text);
    return std::unexpected(sc::BackendError::git(std::move(text)));
}

// `url` connected for a push (the remote's references listed) into `out`: Completed, or the
// failure (a cancellation among them).
PushResult connect_for_push(const ExecutionContext& ctx, const PushPlan& plan, const std::string& url,
                            std::unique_ptr<PushConnection>& out) {
    auto made = transfer_remote(ctx.repo, url);
    if (!made) return std::unexpected(std::move(made.error()));
    auto connection = std::make_unique<PushConnection>();
    connection->url = url;
    connection->remote = std::move(*made);
    // A cancellation is seen by the transfer's callbacks, also one that came before it.
    connection->transfer = std::make_unique<RemoteTransfer>(kPushLogTarget, ctx.accounts, ctx.cancel_flag, url);
    git_push_options_init(&connection->options, GIT_PUSH_OPTIONS_VERSION);
    connection->options.callbacks = connection->transfer->callbacks();
    git_push_options& options = connection->options;
    if (int rc = git_remote_connect(connection->remote.get(), GIT_DIRECTION_PUSH, &options.callbacks,
                                    &options.proxy_opts, &options.custom_headers);
        rc < 0)
        return transfer_failure(ctx, plan, *connection, rc);
    out = std::move(connection);
    return execution_outcome::Completed{};
}

// The push of the plan's refspec over one connected push URL.
PushResult push_over(const ExecutionContext& ctx, const PushPlan& plan, PushConnection& connection) {
    auto& log = operation_logger(kPushLogTarget);
    std::string refspec = fmt::format("refs/heads/{}:{}", plan.local_branch, plan.route.destination);
    if (plan.mode == sc::PushMode::ForceWithLease) {
        if (auto lease = check_lease(ctx.repo, *connection.remote, plan); !lease) {
            git_remote_disconnect(connection.remote.get());
            log.warn("{}", lease.error().display());
            return std::unexpected(std::move(lease.error()));
        }
    }
    if (plan.mode == sc::PushMode::ForceWithLease || plan.route.forced_by_refspec) refspec.insert(0, "+");

    char* specs[] = {refspec.data()};
    const git_strarray refspecs{specs, 1};
    if (int rc = git_remote_push(connection.remote.get(), &refspecs, &connection.options); rc < 0)
        return transfer_failure(ctx, plan, connection, rc);
    connection.remote.reset();

    const RemoteTransfer& transfer = *connection.transfer;
    if (!transfer.refused_updates().empty()) {
        const RefusedUpdate& refused = transfer.refused_updates().front();
        log.error("Push refused by the remote: {} ({})", refused.reference, refused.status);
        if (is_non_fast_forward(0, refused.status))
            return std::unexpected(sc::BackendError::refusal(fmt::format(fmt::runtime(kNonFastForwardText), refused.status)));
        return std::unexpected(sc::BackendError::generic(with_remote_messages(
            fmt::format("The remote refused to update {}: {}", refused.reference, refused.status), transfer)));
    }
    return execution_outcome::Completed{};
}

}  // namespace

Result<ExecutionOutcome<PushOperation::State>> PushOperation::execute(const ExecutionContext& ctx, State state) {
    const PushPlan& plan = *state.plan;
    auto& log = operation_logger(kPushLogTarget);
    log.info("Push operation for remote: {} branch: {} mode: {}", plan.remote_name, plan.remote_branch,
             mode_name(plan.mode));
    if (!plan.route.note.empty()) log.warn("{}", plan.route.note);

    // A push libgit2 would write straight into a repository on this computer must not pass
    // by that repository's hooks: none is made while any of the push URLs is such a one.
    for (const auto& url : plan.route.urls) {
        if (auto refusal = local_push_hooks_refusal(url)) {
            log.warn("Push refused: {}", *refusal);
            return std::unexpected(sc::BackendError::refusal(std::move(*refusal)));
        }
    }

    git_oid pushed{};
    const std::string local_ref = "refs/heads/" + plan.local_branch;
    if (int rc = git_reference_name_to_id(&pushed, &ctx.repo, local_ref.c_str()); rc < 0)
        return std::unexpected(sc::BackendError::git(sc::git_error_to_string(rc)));

    // Nor by the rules its receive-pack would keep (receive.*): checked for every URL first.
    for (const auto& url : plan.route.urls) {
        const auto target = local_push_target(url);
        if (!target) continue;
        if (auto refusal = local_receive_refusal(ctx.repo, *target, {local_ref, plan.route.destination, pushed})) {
            log.warn("Push refused: {}", *refusal);
            return std::unexpected(sc::BackendError::refusal(std::move(*refusal)));
        }
    }

    // Every push URL is reached before any is written to (git stops at the first it cannot
    // reach, before pushing to the rest): one missing repository pushes nothing anywhere.
    std::vector<std::unique_ptr<PushConnection>> connections;
    for (const auto& url : plan.route.urls) {
        std::unique_ptr<PushConnection> connection;
        if (PushResult reached = connect_for_push(ctx, plan, url, connection); !connection) return reached;
        connections.push_back(std::move(connection));
    }
    // As git: every URL in turn, also after one refused the update; the first failure is the
    // result, and it names the URLs the push already landed at.
    std::optional<PushResult> first_failure;
    std::vector<std::string> landed;
    for (auto& connection : connections) {
        PushResult result = push_over(ctx, plan, *connection);
        if (result && std::holds_alternative<execution_outcome::Cancelled>(*result)) return result;
        if (!result) {
            if (!first_failure) first_failure = std::move(result);
            continue;
        }
        landed.push_back(auth_logic::redact_url_userinfo(connection->url));
        update_tracking_ref(ctx.repo, plan, pushed);
    }
    if (first_failure) {
        if (landed.empty()) return std::move(*first_failure);
        std::string list;
        for (const auto& url : landed) list += (list.empty() ? "" : ", ") + url;
        return std::unexpected(sc::with_context(
            fmt::format("The push landed at {} but not at every push URL", list), first_failure->error().display()));
    }
    log.info("Push completed successfully");

    if (plan.set_upstream) {
        if (auto written = write_upstream(ctx.repo, plan); written) {
            log.info("Set upstream tracking: {} -> {}/{}", plan.local_branch, plan.remote_name, plan.remote_branch);
        } else {
            log.warn("Failed to set upstream tracking: {}", written.error().display());
        }
    }
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
