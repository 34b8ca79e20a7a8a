/*
 * Builds the list of local and remote-tracking branches that callers receive as BranchInfo
 * entries. list_branches opens the repository and hands over to list_branches_in, which reads the
 * remote configuration once, walks the branch iterator and has build_entry turn each reference
 * into an entry. build_entry first gathers the cheap facts (tip, upstream, remote names) and
 * compares them with the entry held from an earlier listing. Only when they differ does it ask the
 * graph for the ahead and behind counts. References that give no usable name or tip are dropped,
 * so one odd reference does not fail the listing.
 */
#include "git_logic/refs/branch_list.hpp"

#include <algorithm>
#include <chrono>

#include "git_logic/graph_cache/ahead_behind.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::refs {

using shared_contracts::is_valid_utf8;

using repository::ConfigHandle;
using repository::GitHandle;
using repository::ReferenceHandle;
using config::config_snapshot;
using repository::format_duration_debug;
using repository::open_repository;
using repository::read_ops_logger;

using remotes::RemoteConfig;
using remotes::RemoteSettings;
using remotes::push_remote_name;
using remotes::read_remote_config;
using remotes::remote_of_tracking_ref;
using remotes::upstream_of;

using shared_contracts::BackendError;
using shared_contracts::BranchInfo;
using shared_contracts::ObjectId;

namespace {

using BranchIteratorHandle = GitHandle<git_branch_iterator, git_branch_iterator_free>;

// A symbolic reference holds a name instead of an object id, so git_reference_target returns null
// for it and the result is empty.
std::optional<ObjectId> direct_target(const git_reference* ref) {
    const git_oid* target = git_reference_target(ref);
    if (!target) return std::nullopt;
    return ObjectId::from_git_oid(*target);
}

// The two fields are filled independently: a name that is not UTF-8 leaves id empty while tip is
// still set, and a symbolic upstream has an id but no tip.
struct Upstream {
    std::optional<std::string> id;
    std::optional<ObjectId> tip;
};

// The upstream of a local branch; nothing when it is not configured or its reference is gone.
std::optional<Upstream> find_upstream(git_repository* repository, const RemoteConfig& config,
                                      const git_reference* branch) {
    const char* short_name = nullptr;
    if (git_branch_name(&short_name, branch) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    // The short name, such as main, is what branch.<name>.* configuration keys use, so it is taken
    // here instead of the full reference name.
    const auto setting = upstream_of(config, short_name);
    if (!setting || !setting->ref) return std::nullopt;
    const std::string* name = &*setting->ref;
    git_reference* raw = nullptr;
    // Looked up by exact full name. A failure is an ordinary case, such as an upstream that was
    // pruned, so the error state is cleared and the branch is listed as having no upstream.
    if (git_reference_lookup(&raw, repository, name->c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const ReferenceHandle upstream(raw);
    Upstream result;
    // The upstream's own full name: refs/remotes/... for a remote branch, refs/heads/... for a
    // local one, so that the id always names a reference that exists.
    if (is_valid_utf8(*name)) result.id = *name;
    result.tip = direct_target(raw);
    return result;
}

// The remote names of an entry, from the configuration as it is now.
void name_remotes(BranchInfo& info, const RemoteConfig& config) {
    // Both names are cleared first, so that a name the configuration no longer supports cannot
    // remain from an earlier state of the entry.
    info.remoteName.reset();
    info.pushRemoteName.reset();
    if (!info.isLocal) {
        // A remote-tracking branch belongs to the remote whose configuration covers its full name.
        // It gets no push remote, as nothing is pushed from it.
        if (const RemoteSettings* remote = remote_of_tracking_ref(config, info.id)) info.remoteName = remote->name;
        return;
    }
    // Drops "refs/heads/", which is 11 characters: refs/heads/feature/x becomes feature/x. The
    // entry's id must already be set and carry that prefix, as build_entry ensures for local
    // branches.
    const std::string_view branch = std::string_view(info.id).substr(11);
    if (const auto upstream = upstream_of(config, branch); upstream && config.remote(upstream->remote))
        info.remoteName = upstream->remote;
    // The push remote is looked up separately because it may differ from the upstream's remote.
    // Like that one, it is recorded only if the configuration has a remote of that name.
    if (std::string push = push_remote_name(config, branch); config.remote(push)) info.pushRemoteName = std::move(push);
}

// A held entry stands while everything it was built from is unchanged: the tips and all that the
// configuration names (the upstream's full name, the remotes). Only the counts are taken over
// unseen, since they follow from the two tips.
bool still_holds(const BranchInfo& held, BranchInfo fresh) {
    // fresh is taken by value, so copying the held counts into it leaves the caller's entry
    // untouched. After that, plain equality compares every other field BranchInfo's operator
    // covers.
    fresh.ahead = held.ahead;
    fresh.behind = held.behind;
    return fresh == held;
}

std::optional<BranchInfo> build_entry(git_repository* repository, const RemoteConfig& config, git_reference* ref,
                                      git_branch_t type,
                                      const BranchReuseMap& reuse, graph_cache::LockedGraph* graph) {
    const char* name = nullptr;
    // The name goes into the id as text, so a branch whose name is not valid UTF-8 is left out
    // instead of being listed under an altered name.
    if (git_branch_name(&name, ref) < 0 || !name || !is_valid_utf8(name)) {
        git_error_clear();
        return std::nullopt;
    }
    // This also leaves out symbolic references such as refs/remotes/origin/HEAD, which only point
    // at another branch.
    const auto tip = direct_target(ref);
    if (!tip) return std::nullopt;
    const bool local = type == GIT_BRANCH_LOCAL;
    BranchInfo info;
    // git_branch_name returns the name without its prefix, so it is put back: main becomes
    // refs/heads/main, and origin/main becomes refs/remotes/origin/main. The full name keeps a
    // local branch called origin/main distinct from the remote one, and it is the key into the
    // reuse map.
    info.id = std::string(local ? "refs/heads/" : "refs/remotes/") + name;
    info.headOid = *tip;
    info.isLocal = local;

    const std::optional<Upstream> upstream = local ? find_upstream(repository, config, ref) : std::nullopt;
    if (upstream) {
        info.upstreamId = upstream->id;
        info.upstreamOid = upstream->tip;
    }
    // Must come after id and isLocal are set, which it reads, and before the comparison below, so
    // that a changed remote name makes the held entry stale.
    name_remotes(info, config);
    if (auto held = reuse.find(info.id); held != reuse.end() && still_holds(held->second, info)) return held->second;
    // Reached only when no held entry fits. Without a graph or an upstream tip there is nothing to
    // count, and the counts keep the values BranchInfo starts with.
    if (graph && info.upstreamOid) {
        auto counts = graph_cache::graph_ahead_behind(*graph, repository, *tip, *info.upstreamOid);
        if (counts) {
            info.ahead = counts->ahead;
            info.behind = counts->behind;
        } else {
            // Unknown (null), never 0: 0/0 would show the branch as up to date.
            info.ahead.reset();
            info.behind.reset();
            read_ops_logger().warn("[Performance] CACHED graph_ahead_behind failed: {}", counts.error().debug());
        }
    }
    return info;
}

}  // namespace

shared_contracts::Result<std::vector<BranchInfo>> list_branches_in(git_repository* repository,
                                                                   const BranchReuseMap& reuse,
                                                                   graph_cache::LockedGraph* graph) {
    git_branch_iterator* raw_iter = nullptr;
    if (const int rc = git_branch_iterator_new(&raw_iter, repository, GIT_BRANCH_ALL); rc < 0)
        return std::unexpected(shared_contracts::with_context("Failed to list branches", shared_contracts::git_error_to_string(rc)));
    // Owns the iterator from here on, so every return frees it; the loop goes on using the raw
    // pointer.
    const BranchIteratorHandle iter(raw_iter);
    const ConfigHandle config = config_snapshot(repository);
    // Read once for the whole listing, so all entries are judged by the same configuration. If no
    // snapshot can be had, the listing goes on with an empty one instead of failing.
    const RemoteConfig remotes = config ? read_remote_config(*config) : RemoteConfig{};
    std::vector<BranchInfo> list;
    for (;;) {
        git_reference* raw_ref = nullptr;
        git_branch_t type = GIT_BRANCH_LOCAL;
        const int rc = git_branch_next(&raw_ref, &type, raw_iter);
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) {
            // A reference that cannot be read is left out; the listing goes on.
            git_error_clear();
            continue;
        }
        const ReferenceHandle ref(raw_ref);
        if (auto entry = build_entry(repository, remotes, raw_ref, type, reuse, graph)) list.push_back(std::move(*entry));
    }
    // Local branches come first, then each group is ordered by the bytes of its id. Uppercase
    // therefore sorts before lowercase: refs/heads/Zed comes before refs/heads/apple, since Z is
    // 0x5A and a is 0x61.
    std::stable_sort(list.begin(), list.end(), [](const BranchInfo& a, const BranchInfo& b) {
        if (a.isLocal != b.isLocal) return a.isLocal;
        return a.id < b.id;  // std::string compares bytes as unsigned char
    });
    return list;
}

shared_contracts::Result<std::vector<BranchInfo>> list_branches(std::string_view path, BranchReuseMap reuse,
                                                                graph_cache::SharedGraph graph) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_repository(path);
    if (!opened) return std::unexpected(BackendError::git(opened.error().text()));
    // reuse and graph were taken by value, so both last until this call returns and the borrowed
    // reference and pointer stay valid throughout the walk.
    auto list = list_branches_in(opened->get(), reuse, graph.get());
    if (list)
        read_ops_logger().debug("[Performance] build_view_model (branches) completed in {}",
                                format_duration_debug(std::chrono::steady_clock::now() - start));
    return list;
}

}  // namespace git_logic::refs
