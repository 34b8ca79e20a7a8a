/*
 * Settles what a push's names refer to and what kind of update it makes. A short name is matched
 * against a list of full references, taken from the remote for the destination and from the local
 * repository for the source, and an ambiguous one is refused. push_ref_status then sorts the
 * update into one status, which is_rejection and push_report_line read. A listing that fails
 * counts as an empty one, with libgit2's error cleared.
 */
#include "git_logic/remotes/push_ref_update.hpp"

#include <fmt/format.h>

#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;

namespace {

sc::BackendError refused(std::string text) { return sc::BackendError::refusal(std::move(text)); }

// A reference as git's push report names it (prettify_refname).
std::string shown(std::string_view ref) {
    // Remote-tracking names are shortened too: "refs/remotes/origin/main" becomes "origin/main".
    for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"})
        if (ref.starts_with(prefix)) return std::string(ref.substr(prefix.size()));
    return std::string(ref);
}

std::string short_hex(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1] = {};
    // The size of 8 includes the terminating zero, so seven digits are shown.
    git_oid_tostr(text, 8, &id);
    return text;
}

}  // namespace

RefspecMatch count_refspec_match(std::string_view pattern, const std::vector<std::string>& refs) {
    RefspecMatch strong;
    RefspecMatch weak;
    for (const std::string& name : refs) {
        if (!refname_match(pattern, name)) continue;
        // A match is weak unless the name equals the pattern, is the pattern after "refs/" (5
        // characters), or is a branch or a tag. For "origin/main", 11 characters long, the 24 of
        // refs/remotes/origin/main are neither 11 nor 16, so that match is weak.
        const bool is_weak = name.size() != pattern.size() && pattern.size() + 5 != name.size() &&
                             !name.starts_with("refs/heads/") && !name.starts_with("refs/tags/");
        RefspecMatch& kind = is_weak ? weak : strong;
        ++kind.count;
        // Holds the last name matched, so it identifies the reference only when the count is 1.
        kind.matched = name;
    }
    // Weak matches count only when no strong one exists, so they cannot make a branch or tag name
    // ambiguous.
    return strong.count > 0 ? strong : weak;
}

std::vector<std::string> listed_ref_names(git_remote& remote) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    std::vector<std::string> out;
    // The heads belong to the remote, so the names are copied out.
    if (git_remote_ls(&heads, &count, &remote) < 0) {
        git_error_clear();
        return out;
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string_view name = heads[i]->name;
        // An entry such as "refs/tags/v1^{}" gives what an annotated tag points to and is no
        // reference of its own.
        if (name == "HEAD" || name.ends_with("^{}")) continue;
        out.emplace_back(name);
    }
    return out;
}

std::optional<git_oid> listed_id(git_remote& remote, std::string_view destination) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, &remote) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    for (size_t i = 0; i < count; ++i)
        if (destination == heads[i]->name) return heads[i]->oid;
    // Nothing is the answer both for a reference the remote lacks and for a listing that failed.
    return std::nullopt;
}

sc::Result<std::string> matched_push_destination(std::string_view written, std::string_view source,
                                                 const std::vector<std::string>& remote_refs) {
    // A single match wins even over a name written in full. With none, a full name is taken as a
    // new reference, and a short one borrows the source's kind: refs/heads/topic pushed to
    // "review" makes refs/heads/review. A source that is neither branch nor tag gives no kind to
    // borrow, so that push is refused.
    const RefspecMatch match = count_refspec_match(written, remote_refs);
    if (match.count == 1) return match.matched;
    if (match.count > 1) return std::unexpected(refused(fmt::format("dst refspec {} matches more than one", written)));
    if (written.starts_with("refs/")) return std::string(written);
    for (std::string_view kind : {"refs/heads/", "refs/tags/"})
        if (source.starts_with(kind)) return std::string(kind) + std::string(written);
    return std::unexpected(refused(fmt::format(
        "The destination you provided is not a full refname (i.e., starting with \"refs/\"): {} (pushed from {}). "
        "Name it in full, for example refs/heads/{}.",
        written, source, written)));
}

sc::Result<void> check_push_source(git_repository& repo, std::string_view written) {
    // HEAD and full names are taken as they stand, without a search for other matches.
    if (written == "HEAD" || written.starts_with("refs/")) return {};
    std::vector<std::string> names;
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, &repo) < 0) {
        git_error_clear();
        return {};
    }
    const repository::ReferenceIteratorHandle iter(raw);
    const char* name = nullptr;
    while (git_reference_next_name(&name, raw) == 0) names.emplace_back(name);
    git_error_clear();
    // With both refs/heads/v1 and refs/tags/v1 present, "v1" counts two and is refused. No match
    // at all passes, as only ambiguity is judged here.
    if (count_refspec_match(written, names).count > 1)
        return std::unexpected(refused(fmt::format("src refspec {} matches more than one", written)));
    return {};
}

PushRefStatus push_ref_status(git_repository& repo, const PushRefUpdate& update) {
    // The order of these tests decides the answer: equal ids are up to date even when forced, and
    // forcing comes before the tag rule, so a forced tag update is let through.
    if (update.old_id && git_oid_equal(&*update.old_id, &update.new_id)) return PushRefStatus::UpToDate;
    if (!update.old_id) return PushRefStatus::New;
    if (update.forced) return PushRefStatus::Forced;
    // An existing tag is not moved without force, even where the move would be a fast-forward.
    if (update.destination.starts_with("refs/tags/")) return PushRefStatus::AlreadyExists;
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, &repo) < 0) {
        git_error_clear();
        return PushRefStatus::FetchFirst;
    }
    const repository::OdbHandle odb(raw_odb);
    // Ancestry cannot be worked out from a commit this repository does not have, so a fetch has to
    // come first.
    if (!git_odb_exists(raw_odb, &*update.old_id)) return PushRefStatus::FetchFirst;
    const auto old_commit = repository::commit_named_by(repo, *update.old_id);
    const auto new_commit = repository::commit_named_by(repo, update.new_id);
    // If either side leads to no commit there is no history to compare, and only force can replace
    // it.
    if (!old_commit || !new_commit) return PushRefStatus::NeedsForce;
    // Different ids can lead to one commit, as a tag object and its commit do, and the descendant
    // test below would say no to equal commits.
    if (git_oid_equal(&*old_commit, &*new_commit)) return PushRefStatus::FastForward;
    const int rc = git_graph_descendant_of(&repo, &*new_commit, &*old_commit);
    git_error_clear();
    // An error code counts as not a fast-forward, so doubt leads to a rejection.
    return rc == 1 ? PushRefStatus::FastForward : PushRefStatus::NonFastForward;
}

// A rejecting status added later must be listed here as well, or it will pass for an accepted one.
bool is_rejection(PushRefStatus status) {
    return status == PushRefStatus::AlreadyExists || status == PushRefStatus::FetchFirst ||
           status == PushRefStatus::NeedsForce || status == PushRefStatus::NonFastForward;
}

std::string push_report_line(const PushRefUpdate& update, PushRefStatus status) {
    const std::string names = fmt::format("{} -> {}", shown(update.source), shown(update.destination));
    const auto rejected = [&](std::string_view why) { return fmt::format("! [rejected] {} ({})", names, why); };
    switch (status) {
    case PushRefStatus::New: {
        const std::string_view kind = update.destination.starts_with("refs/heads/")  ? "new branch"
                                      : update.destination.starts_with("refs/tags/") ? "new tag"
                                                                                     : "new reference";
        return fmt::format("* [{}] {}", kind, names);
    }
    case PushRefStatus::FastForward:
        // old_id is present here and in the forced case, because push_ref_status answers New
        // whenever it is missing. The line reads like "1a2b3c4..5d6e7f8 main -> main".
        return fmt::format("{}..{} {}", short_hex(*update.old_id), short_hex(update.new_id), names);
    case PushRefStatus::Forced:
        return fmt::format("+ {}...{} {} (forced update)", short_hex(*update.old_id), short_hex(update.new_id), names);
    case PushRefStatus::UpToDate: return fmt::format("= [up to date] {}", names);
    case PushRefStatus::AlreadyExists: return rejected("already exists");
    case PushRefStatus::FetchFirst: return rejected("fetch first");
    case PushRefStatus::NeedsForce: return rejected("needs force");
    case PushRefStatus::NonFastForward: return rejected("non-fast-forward");
    }
    // Reached only by a value that none of the cases names.
    return names;
}

}  // namespace git_logic::remotes
