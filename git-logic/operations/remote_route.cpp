/*
 * Works out from the configuration and HEAD which remote, URLs and references a fetch or push
 * uses, and creates the libgit2 remote for one URL. Both resolvers read the config anew, take the
 * requested remote or else pick one from the config and the current branch, and return a route or
 * an error. They open no connection; transfer_remote takes a single URL, so a push route with
 * several needs one call for each.
 */
#include "git_logic/operations/remote_route.hpp"

#include <fmt/format.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/remote_routes.hpp"
#include "shared_contracts/utf8.hpp"

namespace git_logic::operations {

namespace sc = shared_contracts;
namespace ro = git_logic::read_ops;
using shared_contracts::Result;

namespace {

// The short name of the branch HEAD names, when HEAD is attached (born or not).
std::optional<std::string> head_branch(git_repository& repo) {
    git_reference* raw = nullptr;
    // Looks HEAD up without resolving it, so a branch with no commit yet still gives its name.
    if (git_reference_lookup(&raw, &repo, "HEAD") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const ro::ReferenceHandle head(raw);
    if (git_reference_type(raw) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
    // The view points into memory owned by head, so the name is copied out before the handle is
    // released: "refs/heads/topic" returns "topic", 11 characters shorter.
    const std::string_view target = git_reference_symbolic_target(raw);
    if (!target.starts_with("refs/heads/")) return std::nullopt;
    return std::string(target.substr(11));
}

sc::BackendError remote_not_found(const std::string& name) {
    return sc::BackendError::generic(
        fmt::format("Remote '{}' not found: no remote of that name is configured", name));
}

// On failure `what` is the whole message; the invalid bytes are not put into it.
Result<void> checked_utf8(const std::string& text, const char* what) {
    if (sc::is_valid_utf8(text)) return {};
    return std::unexpected(sc::BackendError::generic(what));
}

}  // namespace

Result<FetchRoute> resolve_fetch_route(git_repository& repo, const std::string& requested) {
    const ro::RemoteConfig config = ro::read_remote_config(repo);
    const auto branch = head_branch(repo);
    const std::string name = requested.empty() ? ro::fetch_remote_name(config, branch) : requested;
    if (requested.empty() && name == ".") return FetchRoute{};  // a local upstream: nothing to fetch
    const ro::RemoteSettings* remote = config.remote(name);
    if (!remote) return std::unexpected(remote_not_found(name));
    // The remote's own prune setting wins over the general one: false here with fetch_prune true
    // gives false. A remote without a URL gets an empty string.
    FetchRoute route{name, ro::fetch_url(config, *remote).value_or(""), remote->fetch, GIT_REMOTE_DOWNLOAD_TAGS_AUTO,
                     remote->prune.value_or(config.fetch_prune.value_or(false)), false, {}};
    if (auto ok = checked_utf8(route.url, "Remote URL is invalid"); !ok) return std::unexpected(std::move(ok.error()));
    // An upstream counts only with both a remote and a merge value. With branch remote "origin"
    // and a fetch from "backup", head_has_upstream is true but merge stays empty.
    if (const ro::BranchSettings* settings = branch ? config.branch(*branch) : nullptr;
        settings && settings->remote && !settings->remote->empty() && !settings->merge.empty()) {
        route.head_has_upstream = true;
        if (*settings->remote == name) route.merge = settings->merge;
    }
    if (remote->tag_opt == "--no-tags") route.tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    else if (remote->tag_opt == "--tags") route.tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
    return route;
}

Result<PushRoute> resolve_push_route(git_repository& repo, const std::string& requested) {
    git_reference* raw = nullptr;
    // Called only for its error: an unborn HEAD fails here, while a detached one passes and is
    // refused by the head_branch check below.
    if (int rc = git_repository_head(&raw, &repo); rc < 0) return std::unexpected(sc::BackendError::from_git_error(rc));
    git_reference_free(raw);
    const auto branch = head_branch(repo);
    if (!branch) return std::unexpected(sc::BackendError::git("You are not currently on a branch."));
    if (auto ok = checked_utf8(*branch, "Could not determine current branch"); !ok)
        return std::unexpected(std::move(ok.error()));

    const ro::RemoteConfig config = ro::read_remote_config(repo);
    const std::string name = requested.empty() ? ro::push_remote_name(config, *branch) : requested;
    if (name == ".") {
        const auto upstream = ro::upstream_of(config, *branch);
        return std::unexpected(sc::BackendError::generic(fmt::format(
            "The upstream of the current branch {} is the local branch {} (branch.{}.remote is \".\"), so there is "
            "no remote to push to. Set branch.{}.pushRemote or remote.pushDefault to push to a remote.",
            *branch, upstream ? upstream->merge : std::string("(none)"), *branch, *branch)));
    }
    const ro::RemoteSettings* remote = config.remote(name);
    if (!remote) {
        // With no remote configured the default name would mean nothing to the user, so this asks
        // for a remote to be added; a requested name is reported as not found.
        if (requested.empty() && config.remotes.empty())
            return std::unexpected(sc::BackendError::generic(
                "No configured push destination. Add a remote (git remote add <name> <url>) and push to it."));
        return std::unexpected(remote_not_found(name));
    }
    PushRoute route;
    route.remote_name = name;
    route.urls = ro::push_urls(config, *remote);
    route.local_branch = *branch;
    const auto destination = ro::push_destination(*remote, "refs/heads/" + *branch);
    route.destination = destination.ref;
    route.forced_by_refspec = destination.forced;
    route.tracking = ro::tracking_ref(*remote, route.destination);
    for (const auto& url : route.urls)
        if (auto ok = checked_utf8(url, "Remote URL is invalid"); !ok) return std::unexpected(std::move(ok.error()));
    // Keeps urls non-empty, so callers may take front().
    if (route.urls.empty()) route.urls.emplace_back();  // libgit2 then says what is missing
    return route;
}

Result<RemotePtr> transfer_remote(git_repository& repo, const std::string& url) {
    git_remote_create_options options;
    git_remote_create_options_init(&options, GIT_REMOTE_CREATE_OPTIONS_VERSION);
    options.repository = &repo;
    // The URL is used exactly as passed, with no insteadOf rewriting, and the remote gets no
    // default fetch refspec.
    options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
    git_remote* raw = nullptr;
    if (int rc = git_remote_create_with_opts(&raw, url.c_str(), &options); rc < 0)
        return std::unexpected(sc::BackendError::git(sc::git_error_to_string(rc)));
    return RemotePtr(raw);
}

}  // namespace git_logic::operations
