#include "git_logic/remotes/fetch_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "git_logic/operations/runner_log.hpp"
#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/remotes/funny_refs.hpp"
#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/ref_names.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;

namespace {

constexpr std::string_view kTags = "refs/tags/";
constexpr std::string_view kPeeled = "^{}";

// A fetch refspec as git's parse_refspec reads it.
struct Refspec {
    bool force = false;
    bool negative = false;
    bool pattern = false;
    std::string src;
    std::optional<std::string> dst;  // nothing: no ':'; "": stores nothing
};

// git's check_refname_format with REFNAME_ALLOW_ONELEVEL, and one '*' where a pattern may have it.
bool valid_refspec_name(std::string_view name, bool pattern) {
    std::string checked(name);
    if (pattern) {
        const auto star = checked.find('*');
        if (star == std::string::npos || checked.find('*', star + 1) != std::string::npos) return false;
        checked[star] = 'x';
    }
    return !sc::ref_name_refusal(checked);
}

std::optional<Refspec> parse_fetch_refspec(std::string_view text) {
    Refspec spec;
    std::string_view lhs = text;
    if (lhs.starts_with('^')) {
        spec.negative = true;
        lhs.remove_prefix(1);
    } else if (lhs.starts_with('+')) {
        spec.force = true;
        lhs.remove_prefix(1);
    }
    bool glob = false;
    if (const auto colon = lhs.rfind(':'); colon != std::string_view::npos) {
        spec.dst = std::string(lhs.substr(colon + 1));
        glob = spec.dst->find('*') != std::string::npos;
        lhs = lhs.substr(0, colon);
    }
    if (lhs.find('*') != std::string_view::npos) {
        if (spec.dst && !glob) return std::nullopt;
        glob = true;
    } else if (spec.dst && glob) {
        return std::nullopt;
    }
    spec.pattern = glob;
    spec.src = lhs == "@" ? std::string("HEAD") : std::string(lhs);
    if (spec.negative) {
        if (spec.dst || spec.src.empty() || !valid_refspec_name(spec.src, spec.pattern)) return std::nullopt;
        return spec;
    }
    if (!spec.src.empty() && !valid_refspec_name(spec.src, spec.pattern)) return std::nullopt;
    if (spec.dst && !spec.dst->empty() && !valid_refspec_name(*spec.dst, spec.pattern)) return std::nullopt;
    return spec;
}

// git's match_name_with_pattern: whether `name` matches `key` (one '*'), and with `value` the name
// it maps to.
bool match_pattern(std::string_view key, std::string_view name, const std::string* value, std::string* result) {
    const auto star = key.find('*');
    const std::string_view prefix = key.substr(0, star);
    const std::string_view suffix = key.substr(star + 1);
    if (!name.starts_with(prefix) || name.size() < prefix.size() + suffix.size() || !name.ends_with(suffix))
        return false;
    if (value && result) {
        const auto vstar = value->find('*');
        *result = value->substr(0, vstar);
        *result += name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        *result += value->substr(vstar + 1);
    }
    return true;
}

// git's refname_match score: the earlier the rule that names `full`, the higher; 0 for none.
int abbreviation_score(std::string_view abbreviated, std::string_view full) {
    for (std::size_t i = 0; i < kRefnameRules.size(); ++i)
        if (full == fmt::format(fmt::runtime(kRefnameRules[i]), abbreviated))
            return static_cast<int>(kRefnameRules.size() - i);
    return 0;
}

bool is_peeled(const ListedRef& ref) { return ref.name.ends_with(kPeeled); }

// git's find_ref_by_name_abbrev: the listed reference `name` names best.
const ListedRef* find_listed(const std::vector<ListedRef>& listed, std::string_view name) {
    const ListedRef* best = nullptr;
    int best_score = 0;
    for (const auto& ref : listed) {
        if (is_peeled(ref)) continue;
        if (const int score = abbreviation_score(name, ref.name); score > best_score) {
            best = &ref;
            best_score = score;
        }
    }
    return best;
}

// The names of the repository's references, read once (a lookup per name would stat a file each).
std::unordered_set<std::string> local_ref_names(git_repository& repo) {
    std::unordered_set<std::string> out;
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, &repo) < 0) {
        git_error_clear();
        return out;
    }
    const repository::ReferenceIteratorHandle iter(raw);
    const char* name = nullptr;
    while (git_reference_next_name(&name, raw) == 0) out.emplace(name);
    git_error_clear();
    return out;
}

bool is_symbolic(git_repository& repo, const std::string& name) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, &repo, name.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    const bool symbolic = git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC;
    git_reference_free(raw);
    return symbolic;
}

class Planner {
public:
    Planner(git_repository& repo, const FetchRoute& route, const std::vector<ListedRef>& listed, const char* log_target)
        : repo_(repo), route_(route), listed_(listed), log_target_(log_target), locals_(local_ref_names(repo)) {}

    sc::Result<FetchRefPlan> run() {
        std::vector<Refspec> specs;
        for (const auto& text : route_.refspecs) {
            auto spec = parse_fetch_refspec(text);
            if (!spec) return refused(fmt::format("invalid refspec '{}'", text));
            specs.push_back(std::move(*spec));
        }
        FetchRefPlan plan;
        auto& map = plan.refs;
        if (!specs.empty() || !route_.merge.empty()) {
            for (std::size_t i = 0; i < specs.size(); ++i) {
                const Refspec& spec = specs[i];
                if (spec.negative) continue;
                if (auto added = add_fetch_map(spec, map, false); !added) return std::unexpected(added.error());
                if (spec.dst && !spec.dst->empty()) plan.follows_tags = true;
                if (i == 0 && !route_.head_has_upstream && !map.empty() && !spec.pattern) map.front().merge = true;
            }
            add_merge_config(map);
        } else {
            const ListedRef* head = find_listed(listed_, "HEAD");
            if (!head) return refused("couldn't find remote ref HEAD");
            map.push_back(PlannedRef{head->name, head->oid, std::nullopt, false, true});
        }
        plan.follows_tags = plan.follows_tags && route_.tags == GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
        if (route_.tags == GIT_REMOTE_DOWNLOAD_TAGS_ALL) {
            const Refspec tags{false, false, true, "refs/tags/*", "refs/tags/*"};
            if (auto added = add_fetch_map(tags, map, false); !added) return std::unexpected(added.error());
        } else if (plan.follows_tags) {
            add_followed_tags(map);
        }
        std::erase_if(map, [&](const PlannedRef& ref) { return excluded_by_negative_refspec(route_.refspecs, ref.remote); });
        if (auto unique = remove_duplicates(map); !unique) return std::unexpected(unique.error());
        for (const auto& ref : map) {
            if (!ref.local || !ref.local->starts_with("refs/heads/")) continue;
            if (const auto folder = refs::worktree_with_branch(&repo_, *ref.local))
                return refused(fmt::format("refusing to fetch into branch '{}' checked out at '{}'", *ref.local,
                                           folder->string()));
        }
        if (route_.prune) plan.stale = stale_refs(specs, map);
        return plan;
    }

private:
    static std::unexpected<sc::BackendError> refused(std::string text) {
        return std::unexpected(sc::BackendError::refusal(std::move(text)));
    }

    // Whether git takes `local` as the destination of a fetched reference; if not, git's warning.
    bool funny(const std::string& local) const {
        std::optional<std::string> refusal;
        if (!local.starts_with("refs/")) refusal = "it is outside refs/";
        else refusal = sc::ref_name_refusal(local);
        if (!refusal) return false;
        operations::operation_logger(log_target_)
            .warn("* Ignoring funny ref '{}' locally ({})", local, *refusal);
        return true;
    }

    // git's get_fetch_map.
    sc::Result<void> add_fetch_map(const Refspec& spec, std::vector<PlannedRef>& map, bool missing_ok) {
        if (spec.pattern) {
            for (const auto& ref : listed_) {
                if (is_peeled(ref)) continue;
                std::string local;
                const std::string* value = spec.dst ? &*spec.dst : nullptr;
                if (!match_pattern(spec.src, ref.name, value, &local)) continue;
                if (value && locals_.contains(local) && is_symbolic(repo_, local)) continue;  // ignore_symref_update
                if (value && funny(local)) continue;
                map.push_back(PlannedRef{ref.name, ref.oid, value ? std::optional(local) : std::nullopt, spec.force});
            }
            return {};
        }
        const std::string name = spec.src.empty() ? std::string("HEAD") : spec.src;
        const ListedRef* ref = find_listed(listed_, name);
        if (!ref) {
            if (missing_ok) return {};
            return refused(fmt::format("couldn't find remote ref {}", name));
        }
        std::optional<std::string> local;
        if (spec.dst && !spec.dst->empty()) {
            local = local_ref_name(*spec.dst);
            if (funny(*local)) return {};
        }
        map.push_back(PlannedRef{ref->name, ref->oid, std::move(local), spec.force && spec.dst && !spec.dst->empty()});
        return {};
    }

    // git's add_merge_config: each branch.<name>.merge value marks the first reference it names, or
    // is fetched for FETCH_HEAD alone (a server lists a short value only under a prefix something
    // else asks for).
    void add_merge_config(std::vector<PlannedRef>& map) {
        for (const auto& merge : route_.merge) {
            const auto named = std::ranges::find_if(map, [&](const PlannedRef& ref) { return refname_match(merge, ref.remote); });
            if (named != map.end()) {
                named->merge = true;
                continue;
            }
            const ListedRef* best = nullptr;
            int best_score = 0;
            for (const auto& ref : listed_) {
                if (is_peeled(ref) || !asked_for(ref.name)) continue;
                if (const int score = abbreviation_score(merge, ref.name); score > best_score) {
                    best = &ref;
                    best_score = score;
                }
            }
            if (best) map.push_back(PlannedRef{best->name, best->oid, std::nullopt, false, true});
        }
    }

    // Whether git asks the server for `name` (protocol v2's ref-prefix): each refspec's source (a
    // pattern up to its '*', else every name it may be short for) and each merge value as written.
    bool asked_for(std::string_view name) const {
        for (const auto& merge : route_.merge)
            if (name.starts_with(merge)) return true;
        for (const auto& text : route_.refspecs) {
            const auto spec = parse_fetch_refspec(text);
            if (!spec || spec->negative) continue;
            if (spec->pattern) {
                if (name.starts_with(std::string_view(spec->src).substr(0, spec->src.find('*')))) return true;
                continue;
            }
            for (const auto rule : kRefnameRules)
                if (name.starts_with(fmt::format(fmt::runtime(rule), spec->src.empty() ? "HEAD" : spec->src)))
                    return true;
        }
        return false;
    }

    // git's find_non_local_tags: the listed tags no local reference names whose object (or, for an
    // annotated tag, the object it peels to) the repository has or the fetch brings; by name.
    void add_followed_tags(std::vector<PlannedRef>& map) {
        git_odb* raw_odb = nullptr;
        if (git_repository_odb(&raw_odb, &repo_) < 0) {
            git_error_clear();
            return;
        }
        const repository::OdbHandle odb(raw_odb);
        std::unordered_set<sc::ObjectId> fetching;
        for (const auto& ref : map) fetching.insert(sc::ObjectId::from_git_oid(ref.oid));
        const auto have = [&](const git_oid& id) {
            return fetching.contains(sc::ObjectId::from_git_oid(id)) || git_odb_exists(odb.get(), &id) == 1;
        };
        struct Candidate {
            std::string name;
            git_oid oid;
            bool cleared = false;
        };
        std::vector<Candidate> candidates;
        std::unordered_set<std::string> seen;
        std::optional<std::size_t> item;
        for (const auto& ref : listed_) {
            if (!ref.name.starts_with(kTags)) continue;
            if (is_peeled(ref)) {
                if (item && !have(ref.oid) && !have(candidates[*item].oid)) candidates[*item].cleared = true;
                item.reset();
                continue;
            }
            if (item && !have(candidates[*item].oid)) candidates[*item].cleared = true;
            item.reset();
            if (seen.contains(ref.name) || locals_.contains(ref.name)) continue;
            seen.insert(ref.name);
            candidates.push_back(Candidate{ref.name, ref.oid});
            item = candidates.size() - 1;
        }
        if (item && !have(candidates[*item].oid)) candidates[*item].cleared = true;
        std::ranges::sort(candidates, {}, &Candidate::name);
        for (const auto& c : candidates)
            if (!c.cleared) map.push_back(PlannedRef{c.name, c.oid, c.name, false, false});
    }

    // git's ref_remove_duplicates: one reference per local name; two different ones are refused.
    static sc::Result<void> remove_duplicates(std::vector<PlannedRef>& map) {
        std::vector<PlannedRef> kept;
        for (auto& ref : map) {
            if (ref.local) {
                const auto first = std::ranges::find_if(kept, [&](const PlannedRef& k) { return k.local == ref.local; });
                if (first != kept.end()) {
                    if (first->remote != ref.remote)
                        return refused(fmt::format("Cannot fetch both {} and {} to {}", first->remote, ref.remote,
                                                   *ref.local));
                    continue;
                }
            }
            kept.push_back(std::move(ref));
        }
        map = std::move(kept);
        return {};
    }

    // git's get_stale_heads: every local reference (not a symbolic one) that a positive refspec with
    // a destination maps back to remote names, none of which the fetch takes, unless a negative
    // refspec takes one of them out. A name the fetch stores again is not stale.
    std::vector<std::string> stale_refs(const std::vector<Refspec>& specs, const std::vector<PlannedRef>& map) {
        std::set<std::string> taken;
        std::set<std::string> stored;
        for (const auto& ref : map) {
            taken.insert(ref.remote);
            if (ref.local) stored.insert(*ref.local);
        }
        std::vector<std::string> out;
        git_reference_iterator* raw_iter = nullptr;
        if (git_reference_iterator_new(&raw_iter, &repo_) < 0) {
            git_error_clear();
            return out;
        }
        const repository::ReferenceIteratorHandle iter(raw_iter);
        git_reference* raw = nullptr;
        while (git_reference_next(&raw, raw_iter) == 0) {
            const repository::ReferenceHandle ref(raw);
            const std::string local = git_reference_name(raw);
            std::vector<std::string> sources;
            for (const auto& spec : specs) {
                if (spec.negative || !spec.dst || spec.dst->empty()) continue;
                std::string source;
                if (spec.pattern) {
                    if (match_pattern(*spec.dst, local, &spec.src, &source)) sources.push_back(source);
                } else if (*spec.dst == local) {
                    sources.push_back(spec.src);
                }
            }
            if (sources.empty() || git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC || stored.contains(local)) continue;
            const bool kept = std::ranges::any_of(sources, [&](const std::string& source) {
                return taken.contains(source) || excluded_by_negative_refspec(route_.refspecs, source);
            });
            if (!kept) out.push_back(local);
        }
        git_error_clear();
        std::ranges::sort(out);
        return out;
    }

    git_repository& repo_;
    const FetchRoute& route_;
    const std::vector<ListedRef>& listed_;
    const char* log_target_;
    const std::unordered_set<std::string> locals_;
};

}  // namespace

sc::Result<FetchRefPlan> plan_fetch_refs(git_repository& repo, const FetchRoute& route,
                                         const std::vector<ListedRef>& listed, const char* log_target) {
    return Planner(repo, route, listed, log_target).run();
}

void add_backfilled_tags(git_repository& repo, const FetchRoute& route, const std::vector<ListedRef>& listed,
                         FetchRefPlan& plan) {
    if (!plan.follows_tags) return;
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, &repo) < 0) {
        git_error_clear();
        return;
    }
    const repository::OdbHandle odb(raw_odb);
    std::set<std::string> planned;
    for (const auto& ref : plan.refs) {
        planned.insert(ref.remote);
        if (ref.local) planned.insert(*ref.local);
    }
    const auto locals = local_ref_names(repo);
    std::vector<const ListedRef*> tags;
    for (const auto& ref : listed) {
        if (!ref.name.starts_with(kTags) || is_peeled(ref) || planned.contains(ref.name)) continue;
        if (excluded_by_negative_refspec(route.refspecs, ref.name) || locals.contains(ref.name)) continue;
        if (git_odb_exists(odb.get(), &ref.oid) != 1) continue;
        planned.insert(ref.name);
        tags.push_back(&ref);
    }
    std::ranges::sort(tags, {}, [](const ListedRef* ref) { return ref->name; });
    for (const ListedRef* ref : tags) plan.refs.push_back(PlannedRef{ref->name, ref->oid, ref->name, false, false});
}

std::vector<std::string> download_refspecs(git_repository& repo, const FetchRefPlan& plan) {
    std::vector<std::string> out;
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, &repo) < 0) {
        git_error_clear();
        return out;
    }
    const repository::OdbHandle odb(raw_odb);
    // One name per object: libgit2 matches every listed name against every refspec.
    std::unordered_set<sc::ObjectId> wanted;
    for (const auto& ref : plan.refs)
        if (git_odb_exists(odb.get(), &ref.oid) != 1 && wanted.insert(sc::ObjectId::from_git_oid(ref.oid)).second)
            out.push_back(ref.remote);
    return out;
}

std::string_view shown_ref_name(std::string_view name) {
    for (const std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"})
        if (name.starts_with(prefix)) return name.substr(prefix.size());
    return name;
}

}  // namespace git_logic::remotes
