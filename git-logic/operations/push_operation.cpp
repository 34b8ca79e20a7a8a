#include "git_logic/operations/push_operation.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/remotes/local_push_hooks.hpp"
#include "git_logic/remotes/local_push_write.hpp"
#include "git_logic/remotes/local_receive_rules.hpp"
#include "git_logic/remotes/push_ref_update.hpp"
#include "git_logic/remotes/remote_transfer.hpp"
#include "git_logic/repository/git_handles.hpp"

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

// The lease: with the connection open, the remote reference must still be what its
// remote-tracking reference (through the remote's fetch refspecs) says; both absent, or no
// tracking reference at all, counts as unmoved.
Result<void> check_lease(git_repository& repo, const PushPlan& plan, const remotes::PushRefUpdate& update,
                         const std::optional<std::string>& tracking) {
    const std::optional<git_oid>& on_remote = update.old_id;
    std::optional<git_oid> expected;
    if (tracking) {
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
    std::string_view name = update.destination;
    if (name.starts_with("refs/heads/")) name.remove_prefix(11);
    return std::unexpected(sc::BackendError::refusal(fmt::format(
        "Force push refused: the remote branch '{}/{}' has moved since it was last fetched (remote has {}, "
        "expected {}). Fetch and review the remote changes before forcing.",
        plan.remote_name, name, short_id(on_remote), short_id(expected))));
}

Result<void> write_upstream(git_repository& repo, const PushPlan& plan, const std::string& destination) {
    git_config* raw = nullptr;
    if (int rc = git_repository_config(&raw, &repo); rc < 0) return std::unexpected(sc::BackendError::from_git_error(rc));
    std::unique_ptr<git_config, decltype(&git_config_free)> config(raw, git_config_free);
    const std::string remote_key = fmt::format("branch.{}.remote", plan.local_branch);
    const std::string merge_key = fmt::format("branch.{}.merge", plan.local_branch);
    if (int rc = git_config_set_string(config.get(), remote_key.c_str(), plan.remote_name.c_str()); rc < 0)
        return std::unexpected(sc::BackendError::from_git_error(rc));
    if (int rc = git_config_set_string(config.get(), merge_key.c_str(), destination.c_str()); rc < 0)
        return std::unexpected(sc::BackendError::from_git_error(rc));
    return {};
}

// The reference a write of `name` lands on: `name`, or what it names when it is symbolic (as
// git's update_ref follows refs/remotes/origin/HEAD to the branch it names).
std::string dereferenced(git_repository& repo, std::string name) {
    for (int depth = 0; depth < 5; ++depth) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, &repo, name.c_str()) < 0) {
            git_error_clear();
            break;
        }
        const repository::ReferenceHandle ref(raw);
        if (git_reference_type(raw) != GIT_REFERENCE_SYMBOLIC) break;
        name = git_reference_symbolic_target(raw);
    }
    return name;
}

// After a push git moves the destination's remote-tracking reference to what was pushed.
void update_tracking_ref(git_repository& repo, const std::optional<std::string>& tracking, const git_oid& pushed) {
    if (!tracking) return;
    git_reference* raw = nullptr;
    const std::string target = dereferenced(repo, *tracking);
    if (git_reference_create(&raw, &repo, target.c_str(), &pushed, 1, "update by push") < 0) {
        operation_logger(kPushLogTarget).warn("Failed to update {}: {}", target, sc::GitError::last(-1).text());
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

// One push URL with its transfer, connected for a push before anything is written anywhere,
// and the update it gets, decided from what that remote lists.
struct PushConnection {
    std::string url;
    RemotePtr remote;
    std::unique_ptr<RemoteTransfer> transfer;
    git_push_options options{};
    remotes::PushRefUpdate update;
    remotes::PushRefStatus status = remotes::PushRefStatus::New;
    std::optional<std::string> tracking;
    // A repository on this computer with a working tree, which the push writes itself.
    std::optional<std::string> local_with_worktree;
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

// The update of `connection`, as git's match_push_refs and set_ref_status_for_push decide it
// against what that remote lists: where the destination as written lands, whether it is
// forced, and its outcome; a destination git cannot match refuses the push in git's words.
Result<void> plan_update(git_repository& repo, const PushPlan& plan, const git_oid& pushed,
                         PushConnection& connection) {
    remotes::PushRefUpdate& update = connection.update;
    update.source = "refs/heads/" + plan.local_branch;
    auto destination = remotes::matched_push_destination(plan.route.destination_written, update.source,
                                                         remotes::listed_ref_names(*connection.remote));
    if (!destination) return std::unexpected(std::move(destination.error()));
    update.destination = std::move(*destination);
    update.new_id = pushed;
    update.old_id = remotes::listed_id(*connection.remote, update.destination);
    update.forced = plan.mode == sc::PushMode::ForceWithLease || plan.route.forced_by_refspec;
    remotes::RemoteSettings fetching;
    fetching.fetch = plan.route.fetch_refspecs;
    connection.tracking = remotes::tracking_ref(fetching, update.destination);
    connection.status = remotes::push_ref_status(repo, update);
    if (const auto target = local_push_target(connection.url); target && remotes::is_local_repository_with_worktree(*target))
        connection.local_with_worktree = *target;
    return {};
}

// The refusal of a rejected update, named as git's report names it.
sc::BackendError rejection(const PushConnection& connection) {
    const std::string line = remotes::push_report_line(connection.update, connection.status);
    const std::string& destination = connection.update.destination;
    switch (connection.status) {
    case remotes::PushRefStatus::NonFastForward:
    case remotes::PushRefStatus::FetchFirst:
        return sc::BackendError::refusal(fmt::format(fmt::runtime(kNonFastForwardText), line));
    case remotes::PushRefStatus::AlreadyExists:
        return sc::BackendError::refusal(fmt::format(
            "{}: the tag {} already exists on the remote, and a push does not move a tag unless forced", line,
            destination));
    default:
        return sc::BackendError::refusal(fmt::format(
            "{}: {} on the remote or the pushed commit is not a commit, and a push replaces it only when forced",
            line, destination));
    }
}

// The push of the connection's planned update over its push URL.
PushResult push_over(const ExecutionContext& ctx, const PushPlan& plan, PushConnection& connection) {
    auto& log = operation_logger(kPushLogTarget);
    const remotes::PushRefUpdate& update = connection.update;
    if (plan.mode == sc::PushMode::ForceWithLease) {
        if (auto lease = check_lease(ctx.repo, plan, update, connection.tracking); !lease) {
            git_remote_disconnect(connection.remote.get());
            log.warn("{}", lease.error().display());
            return std::unexpected(std::move(lease.error()));
        }
    }
    if (remotes::is_rejection(connection.status)) {
        git_remote_disconnect(connection.remote.get());
        sc::BackendError refused = rejection(connection);
        log.error("Push rejected: {}", refused.display());
        return std::unexpected(std::move(refused));
    }
    std::string refspec = fmt::format("{}:{}", update.source, update.destination);
    if (update.forced) refspec.insert(0, "+");

    if (connection.local_with_worktree) {
        git_remote_disconnect(connection.remote.get());
        connection.remote.reset();
        if (update.old_id && git_oid_equal(&*update.old_id, &update.new_id)) return execution_outcome::Completed{};
        auto written = remotes::push_into_local_repository(
            ctx.repo, *connection.local_with_worktree, {update.source, update.destination, update.new_id}, update.old_id,
            ctx.status_sender, ctx.metadata);
        if (!written) {
            log.error("Push failed: {}", written.error().display());
            return std::unexpected(std::move(written.error()));
        }
        log.info("{}", remotes::push_report_line(update, connection.status));
        return execution_outcome::Completed{};
    }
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
    log.info("{}", remotes::push_report_line(update, connection.status));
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
    // A source written short names one reference of ours, or git refuses the whole push.
    if (auto source = remotes::check_push_source(ctx.repo, plan.route.source_written); !source) {
        log.warn("Push refused: {}", source.error().display());
        return std::unexpected(std::move(source.error()));
    }

    // Every push URL is reached before any is written to (git stops at the first it cannot
    // reach, before pushing to the rest): one missing repository pushes nothing anywhere.
    std::vector<std::unique_ptr<PushConnection>> connections;
    for (const auto& url : plan.route.urls) {
        std::unique_ptr<PushConnection> connection;
        if (PushResult reached = connect_for_push(ctx, plan, url, connection); !connection) return reached;
        connections.push_back(std::move(connection));
    }
    // Where the branch lands on each, from what each lists; a destination git cannot match
    // refuses the push before anything is written.
    for (auto& connection : connections) {
        if (auto planned = plan_update(ctx.repo, plan, pushed, *connection); !planned) {
            log.warn("Push refused: {}", planned.error().display());
            return std::unexpected(std::move(planned.error()));
        }
    }
    // Nor by the rules its receive-pack would keep (receive.*): checked for every URL first.
    for (const auto& connection : connections) {
        const auto target = local_push_target(connection->url);
        if (!target) continue;
        const remotes::PushRefUpdate& update = connection->update;
        if (auto refusal = local_receive_refusal(ctx.repo, *target, {update.source, update.destination, pushed})) {
            log.warn("Push refused: {}", *refusal);
            return std::unexpected(sc::BackendError::refusal(std::move(*refusal)));
        }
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
        update_tracking_ref(ctx.repo, connection->tracking, pushed);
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
        if (auto written = write_upstream(ctx.repo, plan, connections.front()->update.destination); written) {
            log.info("Set upstream tracking: {} -> {}/{}", plan.local_branch, plan.remote_name, plan.remote_branch);
        } else {
            log.warn("Failed to set upstream tracking: {}", written.error().display());
        }
    }
    return execution_outcome::Completed{};
}

}  // namespace git_logic::operations
