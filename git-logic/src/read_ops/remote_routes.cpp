/*
 * Works out where git's remote settings lead: which URLs to fetch from and push to, which remote a
 * branch uses, and how refs map between local and remote names. The functions compute from the
 * settings passed in and contact no remote. Ref mappings parse the refspec texts with libgit2 on
 * each call and skip those that don't parse, have no destination or don't match.
 */
#include "git_logic/read_ops/remote_routes.hpp"

#include <git2.h>

namespace git_logic::read_ops {

namespace {

// The first refspec that matches and transforms the name wins, so their order in the configuration
// counts. `forced` is written only on success and otherwise keeps the caller's value.
std::optional<std::string> mapped(const std::vector<std::string>& refspecs, std::string_view name, bool fetch,
                                  bool* forced) {
    const std::string wanted(name);
    for (const auto& text : refspecs) {
        const auto spec = parsed_refspec(text, fetch);
        if (!spec || !git_refspec_dst(spec.get()) || !git_refspec_src_matches(spec.get(), wanted.c_str())) continue;
        if (auto out = refspec_transformed(*spec, wanted, false)) {
            if (forced) *forced = git_refspec_force(spec.get()) != 0;
            return out;
        }
    }
    return std::nullopt;
}

// The remote named by branch.<name>.remote, else the only remote, else "origin" (git's rule).
std::string default_remote(const RemoteConfig& config, const BranchSettings* branch) {
    if (branch && branch->remote && !branch->remote->empty()) return *branch->remote;
    // A single configured remote is used whatever its name is.
    if (config.remotes.size() == 1) return config.remotes.front().name;
    return "origin";
}

}  // namespace

// A null result covers an empty, negative or malformed refspec alike; callers skip it and go on to
// the next.
RefspecHandle parsed_refspec(std::string_view text, bool fetch) {
    if (text.empty() || text.front() == '^') return nullptr;  // negative refspecs map nothing
    const std::string spec(text);
    git_refspec* raw = nullptr;
    if (git_refspec_parse(&raw, spec.c_str(), fetch ? 1 : 0) < 0) {
        git_error_clear();
        return nullptr;
    }
    return RefspecHandle(raw);
}

std::optional<std::string> refspec_transformed(const git_refspec& spec, std::string_view name, bool reverse) {
    const std::string text(name);
    git_buf buf{};
    const int rc = reverse ? git_refspec_rtransform(&buf, &spec, text.c_str()) : git_refspec_transform(&buf, &spec, text.c_str());
    std::optional<std::string> out;
    if (rc == 0) out = std::string(buf.ptr, buf.size);
    else git_error_clear();
    // libgit2 allocated the buffer, so it is released after the text has been copied out, on
    // success and failure alike.
    git_buf_dispose(&buf);
    return out;
}

// The longest matching prefix wins, and of equal ones the first. With prefixes "gh:" and
// "gh:team/", the URL "gh:team/app" uses the second rule and becomes its base followed by "app".
// Push and fetch rules never mix within one call.
std::string rewritten_url(const RemoteConfig& config, std::string_view url, bool push) {
    const UrlRewrite* best = nullptr;
    for (const auto& rule : config.rewrites)
        if (rule.push == push && url.starts_with(rule.prefix) && (!best || rule.prefix.size() > best->prefix.size()))
            best = &rule;
    if (!best) return std::string(url);
    return best->base + std::string(url.substr(best->prefix.size()));
}

std::optional<std::string> fetch_url(const RemoteConfig& config, const RemoteSettings& remote) {
    if (remote.urls.empty()) return std::nullopt;
    return rewritten_url(config, remote.urls.front(), false);
}

// Explicit push URLs come first and get the ordinary rewrites, not the push ones. Without them,
// the plain URLs are tried with the push rewrites.
std::vector<std::string> push_urls(const RemoteConfig& config, const RemoteSettings& remote) {
    std::vector<std::string> out;
    if (!remote.pushurls.empty()) {
        for (const auto& url : remote.pushurls) out.push_back(rewritten_url(config, url, false));
        return out;
    }
    // Once a push rule changes one URL, those left unchanged are dropped. With URLs A and B and a
    // push rule for A only, the result is the rewritten A alone; if no rule applied, both would be
    // returned below.
    for (const auto& url : remote.urls)
        if (std::string pushed = rewritten_url(config, url, true); pushed != url) out.push_back(std::move(pushed));
    if (!out.empty()) return out;
    for (const auto& url : remote.urls) out.push_back(rewritten_url(config, url, false));
    return out;
}

std::optional<std::string> tracking_ref(const RemoteSettings& remote, std::string_view remote_ref) {
    return mapped(remote.fetch, remote_ref, true, nullptr);
}

// When several remotes could have produced the ref, the most specific destination decides, and a
// tie goes to the remote listed first. The pointer refers into `config` and is valid only as long
// as that is left unchanged.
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

std::vector<RemoteRefOfTracking> remote_refs_of_tracking_ref(const RemoteConfig& config, std::string_view ref) {
    const std::string name(ref);
    std::vector<RemoteRefOfTracking> out;
    for (const auto& remote : config.remotes) {
        for (const auto& text : remote.fetch) {
            const auto spec = parsed_refspec(text, true);
            if (!spec || !git_refspec_dst(spec.get()) || !git_refspec_dst_matches(spec.get(), name.c_str())) continue;
            if (auto source = refspec_transformed(*spec, name, true)) {
                out.push_back(RemoteRefOfTracking{remote.name, std::move(*source)});
                // One source per remote is enough, so its first usable refspec ends the search;
                // the other remotes are still tried.
                break;
            }
        }
    }
    return out;
}

// Only the first merge entry counts. A result whose `ref` is empty means that an upstream is
// configured but has no local ref: its remote is unknown or no fetch refspec covers the branch.
std::optional<UpstreamSetting> upstream_of(const RemoteConfig& config, std::string_view branch) {
    const BranchSettings* settings = config.branch(branch);
    if (!settings || !settings->remote || settings->remote->empty() || settings->merge.empty() ||
        settings->merge.front().empty())
        return std::nullopt;
    UpstreamSetting out{*settings->remote, settings->merge.front(), std::nullopt};
    if (out.is_local()) {
        // A local upstream needs no refspec, since the merge ref is already a ref in this
        // repository.
        out.ref = out.merge;
    } else if (const RemoteSettings* remote = config.remote(out.remote)) {
        out.ref = tracking_ref(*remote, out.merge);
    }
    return out;
}

std::string fetch_remote_name(const RemoteConfig& config, std::optional<std::string_view> branch) {
    return default_remote(config, branch ? config.branch(*branch) : nullptr);
}

// The branch's own push remote goes first, then the general push default, then the remote used for
// fetching. Empty values count as unset.
std::string push_remote_name(const RemoteConfig& config, std::optional<std::string_view> branch) {
    const BranchSettings* settings = branch ? config.branch(*branch) : nullptr;
    if (settings && settings->push_remote && !settings->push_remote->empty()) return *settings->push_remote;
    if (config.push_default && !config.push_default->empty()) return *config.push_default;
    return default_remote(config, settings);
}

// Without a matching push refspec the ref goes to the same name on the remote, unforced. With one,
// its destination and force mark are used.
PushDestination push_destination(const RemoteSettings& remote, std::string_view local_ref) {
    PushDestination out{std::string(local_ref), false};
    if (auto ref = mapped(remote.push, local_ref, false, &out.forced)) out.ref = std::move(*ref);
    else out.forced = false;
    return out;
}

}  // namespace git_logic::read_ops
