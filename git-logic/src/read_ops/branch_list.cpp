#include "git_logic/read_ops/branch_list.hpp"

#include <algorithm>
#include <chrono>

#include "git_logic/acceleration_structure/ahead_behind.hpp"
#include "git_logic/read_ops/duration_format.hpp"
#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/open_repository.hpp"
#include "git_logic/read_ops/read_ops_log.hpp"
#include "git_logic/read_ops/text_encoding.hpp"

namespace git_logic::read_ops {

using shared_contracts::BackendError;
using shared_contracts::BranchInfo;
using shared_contracts::ObjectId;

namespace {

using BranchIteratorHandle = GitHandle<git_branch_iterator, git_branch_iterator_free>;

std::optional<ObjectId> direct_target(const git_reference* ref) {
    const git_oid* target = git_reference_target(ref);
    if (!target) return std::nullopt;
    return ObjectId::from_git_oid(*target);
}

struct Upstream {
    std::optional<std::string> id;
    std::optional<ObjectId> tip;
};

std::optional<std::string> config_string(git_config* config, const std::string& name) {
    git_buf buf{};
    if (git_config_get_string_buf(&buf, config, name.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::string value(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    return value;
}

// The reference a branch's upstream configuration names: branch.<name>.merge as it is for the
// remote ".", else mapped through the remote's fetch refspecs. (Read from the configuration
// directly: the remote lookup behind git_branch_upstream leaks its URL-rewrite matcher.)
std::optional<std::string> upstream_ref_name(git_config* config, std::string_view branch) {
    const std::string prefix = "branch." + std::string(branch);
    const auto remote = config_string(config, prefix + ".remote");
    const auto merge = config_string(config, prefix + ".merge");
    if (!remote || !merge || remote->empty() || merge->empty()) return std::nullopt;
    if (*remote == ".") return merge;
    git_config_iterator* raw = nullptr;
    if (git_config_multivar_iterator_new(&raw, config, ("remote." + *remote + ".fetch").c_str(), nullptr) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::optional<std::string> result;
    git_config_entry* entry = nullptr;
    while (!result && git_config_next(&entry, raw) == 0) {
        git_refspec* spec = nullptr;
        if (git_refspec_parse(&spec, entry->value, 1) < 0) {
            git_error_clear();
            continue;
        }
        if (git_refspec_src_matches(spec, merge->c_str())) {
            git_buf buf{};
            if (git_refspec_transform(&buf, spec, merge->c_str()) == 0) result = std::string(buf.ptr, buf.size);
            git_buf_dispose(&buf);
        }
        git_refspec_free(spec);
    }
    git_config_iterator_free(raw);
    git_error_clear();
    return result;
}

// The upstream of a local branch; nothing when it is not configured or its reference is gone.
std::optional<Upstream> find_upstream(git_repository* repository, git_config* config, const git_reference* branch) {
    const char* short_name = nullptr;
    if (!config || git_branch_name(&short_name, branch) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const auto name = upstream_ref_name(config, short_name);
    if (!name) return std::nullopt;
    git_reference* raw = nullptr;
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

// A held entry stands while everything it was built from is unchanged: the tips and all that the
// configuration names (the upstream's full name, and through it its remote). Only the counts are
// taken over unseen, since they follow from the two tips.
bool still_holds(const BranchInfo& held, BranchInfo fresh) {
    fresh.ahead = held.ahead;
    fresh.behind = held.behind;
    return fresh == held;
}

std::optional<BranchInfo> build_entry(git_repository* repository, git_config* config, git_reference* ref,
                                      git_branch_t type,
                                      const BranchReuseMap& reuse, acceleration_structure::LockedGraph* graph) {
    const char* name = nullptr;
    if (git_branch_name(&name, ref) < 0 || !name || !is_valid_utf8(name)) {
        git_error_clear();
        return std::nullopt;
    }
    const auto tip = direct_target(ref);
    if (!tip) return std::nullopt;
    const bool local = type == GIT_BRANCH_LOCAL;
    BranchInfo info;
    info.id = std::string(local ? "refs/heads/" : "refs/remotes/") + name;
    info.headOid = *tip;
    info.isLocal = local;

    const std::optional<Upstream> upstream = local ? find_upstream(repository, config, ref) : std::nullopt;
    if (upstream) {
        info.upstreamId = upstream->id;
        info.upstreamOid = upstream->tip;
    }
    if (auto held = reuse.find(info.id); held != reuse.end() && still_holds(held->second, info)) return held->second;
    if (graph && info.upstreamOid) {
        auto counts = acceleration_structure::graph_ahead_behind(*graph, repository, *tip, *info.upstreamOid);
        if (counts) {
            info.ahead = counts->ahead;
            info.behind = counts->behind;
        } else {
            read_ops_logger().warn("[Performance] CACHED graph_ahead_behind failed: {}", counts.error().debug());
        }
    }
    return info;
}

}  // namespace

shared_contracts::Result<std::vector<BranchInfo>> list_branches_in(git_repository* repository,
                                                                   const BranchReuseMap& reuse,
                                                                   acceleration_structure::LockedGraph* graph) {
    git_branch_iterator* raw_iter = nullptr;
    if (const int rc = git_branch_iterator_new(&raw_iter, repository, GIT_BRANCH_ALL); rc < 0)
        return std::unexpected(shared_contracts::with_context("Failed to list branches", shared_contracts::git_error_to_string(rc)));
    const BranchIteratorHandle iter(raw_iter);
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repository) < 0) git_error_clear();
    const ConfigHandle config(raw_config);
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
        if (auto entry = build_entry(repository, raw_config, raw_ref, type, reuse, graph)) list.push_back(std::move(*entry));
    }
    std::stable_sort(list.begin(), list.end(), [](const BranchInfo& a, const BranchInfo& b) {
        if (a.isLocal != b.isLocal) return a.isLocal;
        return a.id < b.id;  // std::string compares bytes as unsigned char
    });
    return list;
}

shared_contracts::Result<std::vector<BranchInfo>> list_branches(std::string_view path, BranchReuseMap reuse,
                                                                acceleration_structure::SharedGraph graph) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_repository(path);
    if (!opened) return std::unexpected(BackendError::git(opened.error().text()));
    auto list = list_branches_in(opened->get(), reuse, graph.get());
    if (list)
        read_ops_logger().debug("[Performance] build_view_model (branches) completed in {}",
                                format_duration_debug(std::chrono::steady_clock::now() - start));
    return list;
}

}  // namespace git_logic::read_ops
