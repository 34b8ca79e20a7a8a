/*
 * Fetches from one remote in separate libgit2 steps: connect, choose refspecs from what the remote
 * lists, download, check the objects, move the references, prune, and write FETCH_HEAD. The result
 * code rc links them: once it is negative, the later steps are skipped and control reaches the
 * error handling at the end, where cancellation, access failures and other git errors are told
 * apart. Refusals and failures found by the program's own checks return at once. A route to the
 * repository itself needs no transfer and only writes FETCH_HEAD.
 */
#include "git_logic/operations/fetch_operation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/remotes/checked_out_destination.hpp"
#include "git_logic/remotes/connectivity.hpp"
#include "git_logic/remotes/fetch_head.hpp"
#include "git_logic/remotes/fetch_refspecs.hpp"
#include "git_logic/remotes/symbolic_destinations.hpp"
#include "git_logic/remotes/followed_tags.hpp"
#include "git_logic/remotes/remote_transfer.hpp"

namespace git_logic::operations {

using remotes::Connectivity;
using remotes::ListedRef;
using remotes::RemotePtr;
using remotes::RemoteTransfer;
using remotes::absent_tags;
using remotes::check_connected;
using remotes::checked_out_destination_refusal;
using remotes::fetched_tips;
using remotes::pack_indexes;
using remotes::unconnected_text;
using remotes::access_failure;
using remotes::fetch_head_text;
using remotes::followed_tag_refspecs;
using remotes::listed_refs;
using remotes::local_remote_not_a_repository;
using remotes::own_listed_refs;
using remotes::present_tags;
using remotes::prune_stale_refs;
using remotes::resolve_fetch_route;
using remotes::tags_of_excluded_tips;
using remotes::symbolic_destination_exclusions;
using remotes::transfer_fetch_refspecs;
using remotes::transfer_remote;
using remotes::unstored_sources;
using remotes::write_fetch_head;

namespace sc = shared_contracts;

Result<FetchPlan> FetchOperation::prepare(const ExecutionContext& ctx) && {
    auto route = resolve_fetch_route(ctx.repo, args.remote_name);
    if (!route) return std::unexpected(std::move(route.error()));
    // Braced initialisation runs left to right, so the name and URL are read before the route that
    // holds them is moved.
    return FetchPlan{route->remote_name, route->url, std::move(*route)};
}

FetchOperation::State FetchOperation::initial_state(Plan plan) { return State{std::nullopt, share_plan(std::move(plan))}; }

Result<ExecutionOutcome<FetchOperation::State>> FetchOperation::execute(const ExecutionContext& ctx, State state) {
    const FetchPlan& plan = *state.plan;
    auto& log = operation_logger(kFetchLogTarget);
    if (plan.route.is_local()) {
        // As `git fetch` from ".": nothing is stored, FETCH_HEAD names the upstream.
        log.info("Fetching from the repository itself: the current branch's upstream is a local branch");
        // The last argument is empty because without a transfer no new tags can have arrived.
        if (auto written = write_fetch_head(ctx.repo, fetch_head_text(plan.route, own_listed_refs(ctx.repo), {}));
            !written) {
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
    // The same tag option goes to the transfer, to these options and to git_remote_update_tips
    // below. They must agree, or tags could be downloaded under one rule and stored under another.
    options.download_tags = plan.route.tags;
    options.prune = GIT_FETCH_NO_PRUNE;  // pruned below, by the route's refspecs as git reads them
    options.update_fetchhead = 0;  // written below, as git writes it

    std::vector<std::string> refspec_texts;
    std::vector<std::string> absent;  // tags the repository lacked before the fetch
    std::vector<std::string> left_out;  // "^<name>": listed, and not fetched at all
    // Connected first to see what the remote has; the fetch goes on over the same connection.
    int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &options.callbacks, &options.proxy_opts,
                                &options.custom_headers);
    // After a failed connect there is no list to choose from, so both blocks are skipped and the
    // refspecs stay empty; the download is skipped as well.
    if (rc == 0) {
        transfer.check_listed_names(remote.get());
        const auto advertised = listed_refs(remote.get());
        // Tested against the names the remote really lists and before anything is downloaded.
        // Moving a checked-out branch from here would leave its files and index behind HEAD.
        if (auto refusal = checked_out_destination_refusal(ctx.repo, plan.route.refspecs, advertised)) {
            git_remote_disconnect(remote.get());
            log.warn("Fetch refused: {}", *refusal);
            return std::unexpected(sc::BackendError::refusal(fmt::format(
                "{}. Fetch into remote-tracking branches (refs/remotes/...), or check out another branch there "
                "first.",
                *refusal)));
        }
        // Nothing is stored into a symbolic reference here (git's ignore_symref_update).
        left_out = symbolic_destination_exclusions(ctx.repo, plan.route.refspecs, advertised);
        std::vector<std::string> taken = plan.route.refspecs;
        taken.insert(taken.end(), left_out.begin(), left_out.end());
        refspec_texts = transfer_fetch_refspecs(taken, advertised);
        // What git fetches for FETCH_HEAD alone, stored under no local name.
        const auto unstored = unstored_sources(plan.route, advertised);
        refspec_texts.insert(refspec_texts.end(), unstored.begin(), unstored.end());
    }
    if (rc == 0 && plan.route.tags == GIT_REMOTE_DOWNLOAD_TAGS_AUTO) {
        // Must be noted before the download: present_tags later compares this list with the
        // repository to find the tags that came with this fetch.
        absent = absent_tags(remote.get(), &ctx.repo);
        auto followed = followed_tag_refspecs(remote.get(), &ctx.repo, plan.route.refspecs);
        // Both searches can yield the same tag, so one that is already in followed is not added
        // twice.
        for (auto& tag : tags_of_excluded_tips(ctx.repo, plan.route.refspecs, listed_refs(remote.get())))
            if (std::ranges::find(followed, tag) == followed.end()) followed.push_back(std::move(tag));
        if (!followed.empty()) log.info("Following {} tags of commits the repository has", followed.size());
        refspec_texts.insert(refspec_texts.end(), followed.begin(), followed.end());
    }
    std::vector<char*> specs;
    // specs only borrows pointers into refspec_texts. That vector must be complete before this
    // loop and stay unchanged until the download is over, because adding to it could move the
    // strings. The cast is needed as git_strarray holds non-const pointers.
    for (const auto& spec : refspec_texts) specs.push_back(const_cast<char*>(spec.c_str()));
    const git_strarray refspecs{specs.data(), specs.size()};
    const std::string reflog = "fetch " + plan.remote_name;
    // git_remote_fetch's steps, with git's connectivity check between the download and the first
    // reference that moves.
    const std::vector<std::string> packs_before = pack_indexes(ctx.repo);
    // This brings objects only and moves no references. It can add packs, so the list of existing
    // packs has to be taken before it.
    if (rc == 0) rc = git_remote_download(remote.get(), &refspecs, &options);
    // Runs whether or not the download worked. libgit2 keeps the remote's list readable after the
    // connection closes, and the steps below still use it.
    git_remote_disconnect(remote.get());
    if (rc == 0) {
        const Connectivity connected =
            check_connected(ctx.repo, fetched_tips(ctx.repo, remote.get(), refspec_texts, plan.route.tags), packs_before,
                            ctx.cancel_flag);
        // Looked at before missing, since a check that was stopped early has not established
        // whether the objects are complete.
        if (connected.cancelled) {
            log.info("Fetch from remote {} stopped: the operation was cancelled", plan.remote_name);
            return execution_outcome::Cancelled{};
        }
        if (connected.missing) {
            // The URL may carry a user name and password. It is redacted once, before the text
            // goes to both the log and the caller.
            std::string text = unconnected_text(auth_logic::redact_url_userinfo(plan.remote_url), *connected.missing);
            log.error("Fetch failed: {}", text);
            return std::unexpected(sc::BackendError::git(std::move(text)));
        }
    }
    // The flags are 0 so that libgit2 leaves FETCH_HEAD alone here as well, in line with
    // update_fetchhead above.
    if (rc == 0) rc = git_remote_update_tips(remote.get(), &options.callbacks, 0, plan.route.tags, reflog.c_str());
    if (rc == 0 && plan.route.prune) rc = git_remote_prune(remote.get(), &options.callbacks);
    std::vector<ListedRef> listed;
    if (rc == 0) listed = listed_refs(remote.get());
    // left_out holds "^refs/heads/topic" where the list has "refs/heads/topic", so the caret is
    // added before comparing. Names that were excluded from the fetch must not reach the pruning
    // or FETCH_HEAD as if they had been fetched.
    std::erase_if(listed, [&](const ListedRef& ref) {
        return std::ranges::find(left_out, "^" + ref.name) != left_out.end();
    });
    remote.reset();
    if (rc == 0 && plan.route.prune) {
        auto pruned = prune_stale_refs(ctx.repo, plan.route.refspecs, listed);
        if (!pruned) {
            log.error("Fetch failed: {}", pruned.error().display());
            return std::unexpected(std::move(pruned.error()));
        }
        for (const auto& name : *pruned) log.info("[deleted] (none) -> {}", name);
    }
    if (rc == 0) {
        // Comes after the references have moved, as only then are the new tags in the repository.
        // Being the last step, it leaves the old FETCH_HEAD in place when pruning or anything
        // before it fails.
        const std::string fetch_head = fetch_head_text(plan.route, std::move(listed), present_tags(&ctx.repo, absent));
        if (auto written = write_fetch_head(ctx.repo, fetch_head); !written) {
            log.error("Fetch failed: {}", written.error().display());
            return std::unexpected(std::move(written.error()));
        }
        log.info("Fetch completed successfully for remote: {}", plan.remote_name);
        return execution_outcome::Completed{};
    }
    // Copied before further calls, because libgit2 keeps just the last error of a thread and
    // another call may replace it.
    const sc::GitError error = sc::GitError::last(rc);
    // A callback that stops the transfer makes libgit2 return an error code, so a cancellation
    // ends up here too. It is tested first so that it is not reported as a failed access or a git
    // error.
    if (transfer.cancelled()) {
        log.info("Fetch from remote {} stopped: the operation was cancelled", plan.remote_name);
        return execution_outcome::Cancelled{};
    }
    if (auto failure = access_failure(rc, error, transfer, kFetchLogTarget, "fetch from"))
        return std::unexpected(std::move(*failure));
    std::string text = auth_logic::redact_url_userinfo(error.text());
    // For a local remote that is not a repository, this more exact text replaces the one from
    // libgit2.
    if (auto missing = local_remote_not_a_repository(ctx.repo, plan.remote_url)) text = std::move(*missing);
    log.error("Fetch failed with git error: {}", text);
    return std::unexpected(sc::BackendError::git(std::move(text)));
}

}  // namespace git_logic::operations
