/*
 * Combines the refspecs of a fetch with the references the remote listed, to work out what to
 * transfer, which extra tags to ask for and which local references to delete. Negative refspecs,
 * those starting with "^", are applied here by leaving names out, so the refspecs handed on for
 * the transfer contain none. The three public functions share no state; each takes the same
 * refspecs and listing, and only prune_stale_refs changes the repository. Listed names ending in
 * "^{}" are the peeled objects of annotated tags, not references, and are passed over or read only
 * to learn what a tag points at.
 */
#include "git_logic/remotes/fetch_refspecs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;

namespace {

// Puts a refspec back together around new names, keeping its force mark. An empty destination
// drops the colon too, so the reference is fetched without being stored.
std::string written(const git_refspec& spec, std::string_view source, std::string_view destination) {
    std::string out = git_refspec_force(&spec) ? "+" : "";
    out += source;
    if (!destination.empty()) out += ":" + std::string(destination);
    return out;
}

std::unordered_set<std::string> listed_names(const std::vector<ListedRef>& listed) {
    std::unordered_set<std::string> out;
    for (const auto& ref : listed)
        if (!ref.name.ends_with("^{}")) out.insert(ref.name);
    return out;
}

// The listed reference a single-reference refspec's source names: itself when written in full,
// else the first of git's rules that names a listed one (find_ref_by_name_abbrev), else the
// source as written (libgit2 then finds nothing either).
std::string listed_source(std::string_view source, const std::unordered_set<std::string>& names) {
    // A full name is returned without checking that it is listed; callers test that themselves.
    // For a short name the order of kRefnameRules decides when several listed references fit.
    if (source.starts_with("refs/") || source == "HEAD") return std::string(source);
    for (const std::string_view rule : kRefnameRules)
        if (std::string full = fmt::format(fmt::runtime(rule), source); names.contains(full)) return full;
    return std::string(source);
}

}  // namespace

std::vector<std::string> transfer_fetch_refspecs(const std::vector<std::string>& refspecs,
                                                 const std::vector<ListedRef>& listed) {
    const bool negatives = has_negative_refspec(refspecs);
    // The set is read only when there are exclusions to test, so it is not built otherwise.
    const auto names = negatives ? listed_names(listed) : std::unordered_set<std::string>{};
    std::vector<std::string> out;
    for (const auto& text : refspecs) {
        if (text.starts_with('^')) continue;
        const auto spec = parsed_refspec(text, true);
        // Text that does not parse is passed on unchanged, leaving it to whoever uses the result
        // to deal with it.
        if (!spec) {
            out.push_back(text);
            continue;
        }
        const std::string_view source = git_refspec_src(spec.get());
        const char* dst = git_refspec_dst(spec.get());
        const std::string_view destination = dst ? dst : "";
        if (!is_pattern_refspec(*spec)) {
            // Exclusions are matched against full names, so a short source such as "main" is first
            // resolved through the listing.
            if (negatives && excluded_by_negative_refspec(refspecs, listed_source(source, names))) continue;
            out.push_back(written(*spec, source, local_ref_name(destination)));
            continue;
        }
        if (!negatives) {
            out.push_back(text);
            continue;
        }
        for (const auto& ref : listed) {
            if (ref.name.ends_with("^{}") || !git_refspec_src_matches(spec.get(), ref.name.c_str()) ||
                excluded_by_negative_refspec(refspecs, ref.name))
                continue;
            // An empty string and no value differ here: the first is a refspec that stores nothing
            // and is still written, the second a failed transformation, which skips the reference.
            const auto stored = destination.empty() ? std::optional<std::string>("")
                                                    : refspec_transformed(*spec, ref.name, false);
            if (stored) out.push_back(written(*spec, ref.name, *stored));
        }
    }
    return out;
}

// Finds tags that point at a tip the negative refspecs removed and returns a refspec for each,
// such as "refs/tags/v1:refs/tags/v1". It carries no "+", so it does not ask for a forced update.
std::vector<std::string> tags_of_excluded_tips(git_repository& repo, const std::vector<std::string>& refspecs,
                                               const std::vector<ListedRef>& listed) {
    std::vector<std::string> out;
    if (!has_negative_refspec(refspecs)) return out;
    std::vector<repository::RefspecHandle> taking;
    for (const auto& text : refspecs)
        if (auto spec = parsed_refspec(text, true)) taking.push_back(std::move(spec));
    // The tips a refspec takes that a negative refspec then takes out.
    std::vector<git_oid> excluded_tips;
    for (const auto& ref : listed) {
        if (ref.name.ends_with("^{}") || !excluded_by_negative_refspec(refspecs, ref.name)) continue;
        const bool taken = std::ranges::any_of(taking, [&](const repository::RefspecHandle& spec) {
            // The direct match compares the source as written, so a refspec with a short source
            // also needs refname_match to recognise the full listed name.
            return git_refspec_src_matches(spec.get(), ref.name.c_str()) != 0 ||
                   (!is_pattern_refspec(*spec) && refname_match(git_refspec_src(spec.get()), ref.name));
        });
        if (taken) excluded_tips.push_back(ref.oid);
    }
    if (excluded_tips.empty()) return out;
    const auto names_tip = [&](const git_oid& id) {
        return std::ranges::any_of(excluded_tips, [&](const git_oid& tip) { return git_oid_equal(&tip, &id) != 0; });
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const ListedRef& tag = listed[i];
        if (!tag.name.starts_with("refs/tags/") || tag.name.ends_with("^{}")) continue;
        // An annotated tag is listed with its peeled object right after it.
        const bool peeled = i + 1 < listed.size() && listed[i + 1].name == tag.name + "^{}";
        // An annotated tag has an object id of its own, which never equals a commit tip, so its
        // peeled id is compared instead. A lightweight tag already lists the id it points at.
        if (!names_tip(peeled ? listed[i + 1].oid : tag.oid) || excluded_by_negative_refspec(refspecs, tag.name))
            continue;
        git_oid local;
        if (git_reference_name_to_id(&local, &repo, tag.name.c_str()) == 0) continue;  // git keeps its own
        git_error_clear();
        out.push_back(tag.name + ":" + tag.name);
    }
    return out;
}

sc::Result<std::vector<std::string>> prune_stale_refs(git_repository& repo, const std::vector<std::string>& refspecs,
                                                      const std::vector<ListedRef>& listed) {
    std::vector<repository::RefspecHandle> storing;
    // Only refspecs with a destination can have created a local reference; without one there is
    // nothing to map back.
    for (const auto& text : refspecs)
        if (auto spec = parsed_refspec(text, true); spec && git_refspec_dst(spec.get()) && *git_refspec_dst(spec.get()))
            storing.push_back(std::move(spec));
    std::vector<std::string> deleted;
    if (storing.empty()) return deleted;
    const auto names = listed_names(listed);

    git_reference_iterator* raw_iter = nullptr;
    if (int rc = git_reference_iterator_new(&raw_iter, &repo); rc < 0)
        return std::unexpected(sc::with_context("Failed to read the references to prune", sc::git_error_to_string(rc)));
    const repository::ReferenceIteratorHandle iter(raw_iter);
    // Names are gathered first and deleted after the walk, so the iterator never runs over
    // references that are being removed.
    std::vector<std::string> stale;
    const char* name = nullptr;
    while (git_reference_next_name(&name, raw_iter) == 0) {
        // The iterator owns the name and may reuse it on the next step, hence the copy.
        const std::string local(name);
        bool mapped = false;
        bool kept = false;
        for (const auto& spec : storing) {
            std::optional<std::string> source;
            if (is_pattern_refspec(*spec)) {
                if (git_refspec_dst_matches(spec.get(), local.c_str())) source = refspec_transformed(*spec, local, true);
            } else if (local_ref_name(git_refspec_dst(spec.get())) == local) {
                source = listed_source(git_refspec_src(spec.get()), names);
            }
            if (!source) continue;
            // Several refspecs can map to the same local name, and one surviving source is enough
            // to keep it. A name no refspec maps to, such as a purely local branch, is never
            // touched.
            mapped = true;
            // Still listed, or taken out by a negative refspec: git keeps it.
            if (names.contains(*source) || excluded_by_negative_refspec(refspecs, *source)) kept = true;
        }
        if (mapped && !kept) stale.push_back(local);
    }
    // The walk ends on a nonzero code, normally the end of iteration, so any error left behind is
    // cleared.
    git_error_clear();

    for (const auto& ref_name : stale) {
        git_reference* raw = nullptr;
        // A reference that can no longer be looked up is skipped and not reported as deleted.
        if (git_reference_lookup(&raw, &repo, ref_name.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        const repository::ReferenceHandle ref(raw);
        // Symbolic references stay. refs/remotes/origin/HEAD would map back to refs/heads/HEAD,
        // which a remote normally does not list, and would otherwise be deleted on each prune.
        if (git_reference_type(raw) != GIT_REFERENCE_DIRECT) continue;
        if (int rc = git_reference_delete(raw); rc < 0)
            return std::unexpected(
                sc::with_context(fmt::format("Failed to prune '{}'", ref_name), sc::git_error_to_string(rc)));
        deleted.push_back(ref_name);
    }
    return deleted;
}

}  // namespace git_logic::remotes
