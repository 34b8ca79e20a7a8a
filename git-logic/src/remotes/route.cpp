/*
 * Works out where a fetch or a push goes from the repository's remote configuration. The two
 * resolve functions at the end are the entry points: each reads the configuration once, picks a
 * remote from the request or the current branch's settings, and fills a route with URLs, refspecs
 * and reference names. The smaller functions above them do the steps on plain configuration data:
 * rewriting URLs, mapping names through refspecs and applying push.default. A push consults
 * push.default only when the remote has no push refspecs and the caller named no branch.
 */
#include "git_logic/remotes/route.hpp"

#include <fmt/format.h>
#include <git2.h>

#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/utf8.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;
using repository::RefspecHandle;
using shared_contracts::Result;

namespace {

// The remote-tracking reference of the remote's `name` through fetch refspecs, as git's
// remote_find_tracking finds it (a name a negative refspec takes out has none).
std::optional<std::string> mapped(const std::vector<std::string>& refspecs, std::string_view name) {
    // Checked before any positive refspec is tried, so an exclusion wins wherever it stands in the
    // list.
    if (excluded_by_negative_refspec(refspecs, name)) return std::nullopt;
    const std::string wanted(name);
    for (const auto& text : refspecs) {
        const auto spec = parsed_refspec(text, true);
        if (!spec || !git_refspec_dst(spec.get()) || !git_refspec_src_matches(spec.get(), wanted.c_str())) continue;
        if (auto out = refspec_transformed(*spec, wanted, false)) return out;
    }
    return std::nullopt;
}

// The remote named by branch.<name>.remote, else the only remote, else "origin" (git's rule).
std::string default_remote(const RemoteConfig& config, const BranchSettings* branch) {
    // An empty value counts as unset and falls through to the next rule.
    if (branch && branch->remote && !branch->remote->empty()) return *branch->remote;
    if (config.remotes.size() == 1) return config.remotes.front().name;
    return "origin";
}

}  // namespace

// Null stands for empty, negative and malformed text alike, so callers must test the handle and
// usually just skip the entry. The parse error is cleared so that a later failure does not report
// its message.
RefspecHandle parsed_refspec(std::string_view text, bool fetch) {
    if (text.empty() || text.front() == '^') return nullptr;  // negative refspecs map nothing
    // libgit2 wants a terminated string, which a string_view does not promise.
    const std::string spec(text);
    git_refspec* raw = nullptr;
    if (git_refspec_parse(&raw, spec.c_str(), fetch ? 1 : 0) < 0) {
        git_error_clear();
        return nullptr;
    }
    return RefspecHandle(raw);
}

// Maps a name from source to destination, or back when `reverse` is set: refs/remotes/origin/main
// then gives refs/heads/main. The result is copied out of the git_buf before it is disposed, and
// both outcomes reach the dispose. A failed transform gives nothing and leaves no libgit2 error
// behind.
std::optional<std::string> refspec_transformed(const git_refspec& spec, std::string_view name, bool reverse) {
    const std::string text(name);
    git_buf buf{};
    const int rc = reverse ? git_refspec_rtransform(&buf, &spec, text.c_str()) : git_refspec_transform(&buf, &spec, text.c_str());
    std::optional<std::string> out;
    if (rc == 0) out = std::string(buf.ptr, buf.size);
    else git_error_clear();
    git_buf_dispose(&buf);
    return out;
}

// The longest matching prefix wins, and among equal lengths the first rule, as the comparison is
// strict. With prefixes "ex:" and "ex:lib/", the URL "ex:lib/a" takes the second (7 characters
// against 3) and becomes that rule's base followed by "a". Push rules and ordinary rules never mix
// in one call, and a URL no rule matches comes back unchanged.
std::string rewritten_url(const RemoteConfig& config, std::string_view url, bool push) {
    const UrlRewrite* best = nullptr;
    for (const auto& rule : config.rewrites)
        if (rule.push == push && url.starts_with(rule.prefix) && (!best || rule.prefix.size() > best->prefix.size()))
            best = &rule;
    if (!best) return std::string(url);
    return best->base + std::string(url.substr(best->prefix.size()));
}

// A fetch uses the first URL alone, even when the remote lists several; push_urls looks at all of
// them.
std::optional<std::string> fetch_url(const RemoteConfig& config, const RemoteSettings& remote) {
    if (remote.urls.empty()) return std::nullopt;
    return rewritten_url(config, remote.urls.front(), false);
}

// Tries three sources in order and stops at the first that gives something: the explicit push
// URLs, the plain URLs that a push rule changes, then the plain URLs under the ordinary rules.
// Explicit push URLs do not go through the push rules.
std::vector<std::string> push_urls(const RemoteConfig& config, const RemoteSettings& remote) {
    std::vector<std::string> out;
    if (!remote.pushurls.empty()) {
        for (const auto& url : remote.pushurls) out.push_back(rewritten_url(config, url, false));
        return out;
    }
    // Once a push rule changes one URL, the URLs it leaves alone are dropped from the result. With
    // two URLs of which one is rewritten, the push goes to that one only.
    for (const auto& url : remote.urls)
        if (std::string pushed = rewritten_url(config, url, true); pushed != url) out.push_back(std::move(pushed));
    if (!out.empty()) return out;
    for (const auto& url : remote.urls) out.push_back(rewritten_url(config, url, false));
    return out;
}

std::optional<std::string> tracking_ref(const RemoteSettings& remote, std::string_view remote_ref) {
    return mapped(remote.fetch, remote_ref);
}

// Finds the remote whose fetch refspecs write to `ref`, preferring the most specific destination
// when several do. The pointer leads into config.remotes, so it must not outlive `config`; null
// means no remote stores there.
const RemoteSettings* remote_of_tracking_ref(const RemoteConfig& config, std::string_view ref) {
    const std::string name(ref);
    const RemoteSettings* best = nullptr;
    std::size_t best_fixed = 0;
    for (const auto& remote : config.remotes) {
        for (const auto& text : remote.fetch) {
            const auto spec = parsed_refspec(text, true);
            if (!spec || !git_refspec_dst(spec.get()) || !git_refspec_dst_matches(spec.get(), name.c_str())) continue;
            const std::string_view dst = git_refspec_dst(spec.get());
            const std::size_t fixed = dst.find('*') == std::string_view::npos ? dst.size() + 1 : dst.find('*');
            if (!best || fixed > best_fixed) {
                best = &remote;
                best_fixed = fixed;
            }
        }
    }
    return best;
}

// Goes from a tracking reference back to the names it has on the remotes. Unlike
// remote_of_tracking_ref it picks no winner: each remote that stores there adds one entry, in
// configuration order.
std::vector<RemoteRefOfTracking> remote_refs_of_tracking_ref(const RemoteConfig& config, std::string_view ref) {
    const std::string name(ref);
    std::vector<RemoteRefOfTracking> out;
    for (const auto& remote : config.remotes) {
        for (const auto& text : remote.fetch) {
            const auto spec = parsed_refspec(text, true);
            if (!spec || !git_refspec_dst(spec.get()) || !git_refspec_dst_matches(spec.get(), name.c_str())) continue;
            if (auto source = refspec_transformed(*spec, name, true)) {
                out.push_back(RemoteRefOfTracking{remote.name, std::move(*source)});
                // One entry per remote is enough; a refspec whose reverse mapping fails lets the
                // next one try.
                break;
            }
        }
    }
    return out;
}

// Needs both a remote and a first merge value that are not empty, and looks at no further merge
// values. The result can exist with `ref` unset, when the remote is not configured or its fetch
// refspecs do not map the merge reference, so callers must test `ref` separately.
std::optional<UpstreamSetting> upstream_of(const RemoteConfig& config, std::string_view branch) {
    const BranchSettings* settings = config.branch(branch);
    if (!settings || !settings->remote || settings->remote->empty() || settings->merge.empty() ||
        settings->merge.front().empty())
        return std::nullopt;
    UpstreamSetting out{*settings->remote, settings->merge.front(), std::nullopt};
    if (out.is_local()) {
        // A local upstream has no tracking copy: the merge reference is itself the one to compare
        // with.
        out.ref = out.merge;
    } else if (const RemoteSettings* remote = config.remote(out.remote)) {
        out.ref = tracking_ref(*remote, out.merge);
    }
    return out;
}

// Without a branch, as with a detached HEAD, the choice falls to the only remote or "origin".
std::string fetch_remote_name(const RemoteConfig& config, std::optional<std::string_view> branch) {
    return default_remote(config, branch ? config.branch(*branch) : nullptr);
}

// The branch's own push remote comes first, then the repository-wide push default, and last the
// remote it fetches from. Empty values count as unset at each step.
std::string push_remote_name(const RemoteConfig& config, std::optional<std::string_view> branch) {
    const BranchSettings* settings = branch ? config.branch(*branch) : nullptr;
    if (settings && settings->push_remote && !settings->push_remote->empty()) return *settings->push_remote;
    if (config.push_default && !config.push_default->empty()) return *config.push_default;
    return default_remote(config, settings);
}

// Gives the destination from the first push refspec that matches `local_ref`, or nothing when none
// does. `ref` in the result is a full name, while the written forms keep what the refspec says,
// for matching against the remote's list later.
std::optional<PushDestination> push_destination(const RemoteSettings& remote, std::string_view local_ref,
                                                PushNaming naming) {
    // A push of what the refspecs match leaves out what a negative refspec takes out (git's
    // match_push_refs); a branch named on the command line is mapped past them
    // (refspec_append_mapped).
    if (naming == PushNaming::RemoteOnly && excluded_by_negative_refspec(remote.push, local_ref)) return std::nullopt;
    for (const auto& text : remote.push) {
        const auto spec = parsed_refspec(text, false);
        if (!spec) continue;
        const bool forced = git_refspec_force(spec.get()) != 0;
        if (is_pattern_refspec(*spec)) {
            const std::string wanted(local_ref);
            if (!git_refspec_src_matches(spec.get(), wanted.c_str())) continue;
            if (auto out = refspec_transformed(*spec, local_ref, false)) {
                std::string written = *out;
                return PushDestination{std::move(*out), forced, std::move(written), std::string(local_ref)};
            }
            continue;
        }
        // A single reference may be written short ("main:x", "HEAD:x" for the branch pushed),
        // its destination too: a short one names what the remote lists (matched once it has
        // listed, push_ref_update.hpp), else lands where the source's kind of reference lives.
        // Without a destination ("HEAD", "main") it goes to the source's own full name: HEAD is
        // the branch pushed, never a branch named HEAD (libgit2 reads the source as the
        // destination too).
        const std::string_view source = git_refspec_src(spec.get());
        if (source != local_ref && source != "HEAD" && !refname_match(source, local_ref)) continue;
        const char* dst = git_refspec_dst(spec.get());
        const bool has_destination = text.find(':') != std::string::npos && dst && *dst;
        // For refs/heads/main, "main:x" gives the written name "x" and the destination
        // refs/heads/x, while "main" alone gives refs/heads/main for both.
        std::string written = has_destination ? dst : std::string(local_ref);
        std::string destination = written;
        if (!destination.starts_with("refs/"))
            destination = (local_ref.starts_with("refs/tags/") ? "refs/tags/" : "refs/heads/") + destination;
        return PushDestination{std::move(destination), forced, std::move(written), std::string(source)};
    }
    return std::nullopt;
}

namespace {

sc::Result<std::string> refused(std::string text) { return std::unexpected(sc::BackendError::refusal(std::move(text))); }

// git's get_upstream_ref: the one merge reference of the branch's upstream, as written.
sc::Result<std::string> upstream_merge(const BranchSettings* settings, const std::string& remote,
                                       const std::string& branch) {
    // Tested before the count below, which therefore fails only for two or more merge values.
    if (!settings || !settings->remote || settings->remote->empty() || settings->merge.empty())
        return refused(fmt::format(
            "The current branch {0} has no upstream branch. To push the current branch and set the remote as "
            "upstream, use git push --set-upstream {1} {0} (Publish does this).",
            branch, remote));
    if (settings->merge.size() != 1)
        return refused(fmt::format(
            "The current branch {} has multiple upstream branches, refusing to push. Keep one branch.{}.merge "
            "value, or push naming the destination (git push {} HEAD:<branch>).",
            branch, branch, remote));
    return settings->merge.front();
}

}  // namespace

// Applies push.default to a branch for which no push refspec is in play, and returns a full
// reference name or a refusal that tells the user what to do. An unset mode acts as simple. `note`
// may be null and is written only for matching.
sc::Result<std::string> default_push_destination(const RemoteConfig& config, const std::string& remote,
                                                 const std::string& branch, std::string* note) {
    const std::string local_ref = "refs/heads/" + branch;
    const std::string mode = config.push_mode.value_or("");
    if (mode == "nothing")
        return refused(fmt::format(
            "You didn't specify any refspecs to push, and push.default is \"nothing\". Push naming the branch "
            "(git push {} {}), or set push.default to simple, current or upstream.",
            remote, branch));
    if (mode == "matching") {
        if (note)
            *note = fmt::format("push.default is \"matching\": only the current branch {} is pushed, to {} on {}",
                                branch, local_ref, remote);
        return local_ref;
    }
    if (mode == "current") return local_ref;
    // Rejects an unknown mode before any upstream is looked at, so the code below deals only with
    // simple, upstream and its other spelling, tracking.
    if (!mode.empty() && mode != "simple" && mode != "upstream" && mode != "tracking")
        return refused(fmt::format(
            "malformed value for push.default: {}; it must be one of nothing, matching, simple, upstream or current",
            mode));

    const BranchSettings* settings = config.branch(branch);
    // Compares with the remote the branch fetches from. When someone fetches from one remote and
    // pushes to another, simple pushes to the branch's own name, and upstream refuses.
    const bool same_remote = remote == fetch_remote_name(config, branch);
    if (mode == "upstream" || mode == "tracking") {
        if (!same_remote)
            return refused(fmt::format(
                "You are pushing to remote '{}', which is not the upstream of your current branch '{}', without "
                "telling me what to push to update which remote branch. Push to {} or set push.default to current.",
                remote, branch, fetch_remote_name(config, branch)));
        auto merge = upstream_merge(settings, remote, branch);
        if (!merge) return merge;
        // The merge value may be written short: "dev" becomes refs/heads/dev.
        return merge->starts_with("refs/") ? *merge : "refs/heads/" + *merge;
    }
    // simple, the default: on the upstream's remote only to an upstream of the same name.
    if (!same_remote) return local_ref;
    auto merge = upstream_merge(settings, remote, branch);
    if (!merge) return merge;
    if (*merge != local_ref) {
        std::string_view upstream = *merge;
        // Drops the 11 characters of "refs/heads/" so that the suggested command reads HEAD:dev.
        if (upstream.starts_with("refs/heads/")) upstream.remove_prefix(11);
        std::string text = fmt::format(
            "The upstream branch of your current branch does not match the name of your current branch. To push to "
            "the upstream branch on the remote, use git push {0} HEAD:{1}; to push to the branch of the same name "
            "on the remote, use git push {0} HEAD.",
            remote, upstream);
        // Added only when push.default is unset, as a user who wrote simple has already chosen.
        if (mode.empty()) text += " To choose either option permanently, see push.default in 'git help config'.";
        return refused(std::move(text));
    }
    return local_ref;
}

namespace {

// The short name of the branch HEAD names, when HEAD is attached (born or not).
std::optional<std::string> head_branch(git_repository& repo) {
    git_reference* raw = nullptr;
    // The lookup does not follow HEAD to its target, so a branch without commits is still found.
    if (git_reference_lookup(&raw, &repo, "HEAD") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const repository::ReferenceHandle head(raw);
    // A direct reference here means a detached HEAD, which has no branch.
    if (git_reference_type(raw) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
    const std::string_view target = git_reference_symbolic_target(raw);
    if (!target.starts_with("refs/heads/")) return std::nullopt;
    // Copied because `target` points into the reference that `head` frees on return.
    return std::string(target.substr(11));
}

sc::BackendError remote_not_found(const std::string& name) {
    return sc::BackendError::generic(
        fmt::format("Remote '{}' not found: no remote of that name is configured", name));
}

// The error carries only the fixed text `what`, so the invalid bytes do not end up in a message.
Result<void> checked_utf8(const std::string& text, const char* what) {
    if (sc::is_valid_utf8(text)) return {};
    return std::unexpected(sc::BackendError::generic(what));
}

}  // namespace

Result<FetchRoute> resolve_fetch_route(git_repository& repo, const std::string& requested) {
    const remotes::RemoteConfig config = remotes::read_remote_config(repo);
    const auto branch = head_branch(repo);
    const std::string name = requested.empty() ? remotes::fetch_remote_name(config, branch) : requested;
    const remotes::RemoteSettings* remote = config.remote(name);
    // "." passes without being configured, so `remote` may be null from here on and each later use
    // tests it.
    if (!remote && name != ".") return std::unexpected(remote_not_found(name));
    // "." is the repository itself (git's remote of a local upstream): no refspecs, nothing stored.
    FetchRoute route = remote ? FetchRoute{name, remotes::fetch_url(config, *remote).value_or(""), remote->fetch,
                                           GIT_REMOTE_DOWNLOAD_TAGS_AUTO,
                                           remote->prune.value_or(config.fetch_prune.value_or(false)), false, {}}
                              : FetchRoute{".", ".", {}, GIT_REMOTE_DOWNLOAD_TAGS_NONE, false, false, {}};
    if (auto ok = checked_utf8(route.url, "Remote URL is invalid"); !ok) return std::unexpected(std::move(ok.error()));
    // The flag and the merge list answer different questions: whether the branch has an upstream
    // at all, and what to merge from this very fetch. If main's upstream is on origin and the
    // fetch is from another remote, the flag is set and `merge` stays empty.
    if (const remotes::BranchSettings* settings = branch ? config.branch(*branch) : nullptr;
        settings && settings->remote && !settings->remote->empty() && !settings->merge.empty()) {
        route.head_has_upstream = true;
        if (*settings->remote == name) route.merge = settings->merge;
    }
    if (remote && remote->tag_opt == "--no-tags") route.tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    else if (remote && remote->tag_opt == "--tags") route.tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
    return route;
}

Result<PushRoute> resolve_push_route(git_repository& repo, const std::string& requested, PushNaming naming) {
    git_reference* raw = nullptr;
    // Called only for its error: a HEAD whose branch has no commit yet fails here, and the
    // reference is freed at once. A detached HEAD passes this check and is refused by head_branch
    // below.
    if (int rc = git_repository_head(&raw, &repo); rc < 0) return std::unexpected(sc::BackendError::from_git_error(rc));
    git_reference_free(raw);
    const auto branch = head_branch(repo);
    if (!branch) return std::unexpected(sc::BackendError::git("You are not currently on a branch."));
    if (auto ok = checked_utf8(*branch, "Could not determine current branch"); !ok)
        return std::unexpected(std::move(ok.error()));

    const remotes::RemoteConfig config = remotes::read_remote_config(repo);
    const std::string name = requested.empty() ? remotes::push_remote_name(config, *branch) : requested;
    if (name == ".") {
        const auto upstream = remotes::upstream_of(config, *branch);
        return std::unexpected(sc::BackendError::refusal(fmt::format(
            "The upstream of the current branch {} is the local branch {} (branch.{}.remote is \".\"), so there is "
            "no remote to push to. Set branch.{}.pushRemote or remote.pushDefault to push to a remote.",
            *branch, upstream ? upstream->merge : std::string("(none)"), *branch, *branch)));
    }
    const remotes::RemoteSettings* remote = config.remote(name);
    if (!remote) {
        // With no remote at all and none asked for, the name is only the fallback "origin", so the
        // message asks for a remote instead of reporting that one missing.
        if (requested.empty() && config.remotes.empty())
            return std::unexpected(sc::BackendError::refusal(
                "No configured push destination. Add a remote (git remote add <name> <url>) and push to it."));
        return std::unexpected(remote_not_found(name));
    }
    PushRoute route;
    route.remote_name = name;
    route.urls = remotes::push_urls(config, *remote);
    route.local_branch = *branch;
    // Naming the branch skips push.default even without push refspecs: push_destination then finds
    // nothing, and the branch goes to its own name.
    if (remote->push.empty() && naming == PushNaming::RemoteOnly) {
        auto destination = default_push_destination(config, name, *branch, &route.note);
        if (!destination) return std::unexpected(std::move(destination.error()));
        route.destination = std::move(*destination);
    } else if (const auto destination = remotes::push_destination(*remote, "refs/heads/" + *branch, naming)) {
        route.destination = destination->ref;
        route.destination_written = destination->written;
        route.source_written = destination->source_written;
        route.forced_by_refspec = destination->forced;
    } else if (naming == PushNaming::Branch) {
        // git push <remote> <branch>: a branch the refspecs do not map goes to its own name.
        route.destination = "refs/heads/" + *branch;
    } else {
        // git would push what remote.<name>.push maps; only the current branch goes from here,
        // and it maps nowhere: nothing is pushed.
        return std::unexpected(sc::BackendError::refusal(fmt::format(
            "remote.{0}.push does not send the current branch {1} anywhere, so nothing was pushed. Push {1} with "
            "git push {0} {1}:<branch>, or add a refspec for refs/heads/{1} to remote.{0}.push.",
            name, *branch)));
    }
    // Routes that did not come from a refspec have no separate written form, so the full name
    // stands in.
    if (route.destination_written.empty()) route.destination_written = route.destination;
    route.fetch_refspecs = remote->fetch;
    // The destination is a name on the remote, so the fetch refspecs tell which local tracking
    // reference follows it; there may be none.
    route.tracking = remotes::tracking_ref(*remote, route.destination);
    for (const auto& url : route.urls)
        if (auto ok = checked_utf8(url, "Remote URL is invalid"); !ok) return std::unexpected(std::move(ok.error()));
    if (route.urls.empty()) route.urls.emplace_back();  // libgit2 then says what is missing
    return route;
}

}  // namespace git_logic::remotes
