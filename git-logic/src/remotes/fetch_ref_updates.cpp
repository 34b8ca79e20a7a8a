/*
 * Decides what a fetch does to the local references, carries the decisions out through libgit2
 * transactions, and words them for the user. decide_ref_updates only reads the repository and
 * records the value it saw for each reference; apply_ref_updates later compares that record with
 * the locked references, so the decision has to come first and its list must be passed on
 * unaltered. A refused reference is not an error: it stays in the list as Rejected with a reason,
 * and rejected_updates_text reports it beside the updates that landed. An error result means a
 * libgit2 call failed or a reference moved in between.
 */
#include "git_logic/remotes/fetch_ref_updates.hpp"

#include <fmt/format.h>

#include <memory>

#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;
using Kind = RefUpdate::Kind;

namespace {

// Follows symbolic references down to an object id. Whatever the reason for a failed lookup, the
// reference counts as having no value, and libgit2's stored error is cleared so that it cannot
// show up in a later message.
std::optional<git_oid> current_value(git_repository& repo, const std::string& name) {
    git_oid id;
    if (git_reference_name_to_id(&id, &repo, name.c_str()) == 0) return id;
    git_error_clear();
    return std::nullopt;
}

std::string abbreviated(const std::optional<git_oid>& id) {
    if (!id) return "(none)";
    // git_oid_tostr writes one character less than the size it is given and then the terminator,
    // so 8 bytes yield 7 hex digits.
    char hex[8] = {};
    git_oid_tostr(hex, sizeof hex, &*id);
    return hex;
}

// Classifies one planned reference by ruling out cases in order: same id, existing tag, not a
// commit on both sides, fast-forward, then forced or rejected. ref.local is dereferenced
// unchecked, so the caller must have skipped entries without one.
sc::Result<RefUpdate> decided(git_repository& repo, const PlannedRef& ref) {
    RefUpdate update{Kind::UpToDate, ref.remote, *ref.local, current_value(repo, *ref.local), ref.oid, {}};
    if (update.old_id && git_oid_equal(&*update.old_id, &ref.oid)) return update;
    // An existing tag never gets the fast-forward test: moving it needs force even when the new
    // commit descends from the old one. A tag that does not exist locally yet goes on to the steps
    // below and becomes New.
    if (update.old_id && ref.local->starts_with("refs/tags/")) {
        if (ref.force) update.kind = Kind::TagUpdate;
        else update = RefUpdate{Kind::Rejected, ref.remote, *ref.local, update.old_id, ref.oid, "would clobber existing tag"};
        return update;
    }
    // Ancestry is only defined between commits, so both ids are first resolved to the commits they
    // name. With no old value, or with an id on either side that names no commit, there is nothing
    // to compare and the update counts as New.
    const auto current = update.old_id ? repository::commit_named_by(repo, *update.old_id) : std::nullopt;
    const auto updated = repository::commit_named_by(repo, ref.oid);
    if (!current || !updated) {
        update.kind = Kind::New;
        return update;
    }
    // Two different ids can name the same commit, for instance an annotated tag object and its
    // target. libgit2 does not count a commit as its own descendant, so equality has to be tested
    // before the graph is asked.
    bool fast_forward = git_oid_equal(&*current, &*updated) != 0;
    if (!fast_forward) {
        // Returns 1 for a descendant, 0 for none and a negative code on failure, so an unreadable
        // history becomes an error and not a rejection.
        const int rc = git_graph_descendant_of(&repo, &*updated, &*current);
        if (rc < 0)
            return std::unexpected(sc::git_error_with_context(
                rc, fmt::format("Failed to tell whether {} is a fast-forward", *ref.local)));
        fast_forward = rc == 1;
    }
    if (fast_forward) update.kind = Kind::FastForward;
    else if (ref.force) update.kind = Kind::Forced;
    else {
        update.kind = Kind::Rejected;
        update.reason = "non-fast-forward";
    }
    return update;
}

// Gives the words after the prefix in the reflog message. Kinds without a case of their own are
// worded by the namespace of the remote name, so a new branch reads "storing head".
const char* reflog_action(const RefUpdate& update) {
    switch (update.kind) {
        case Kind::FastForward: return "fast-forward";
        case Kind::Forced: return "forced-update";
        case Kind::TagUpdate: return "updating tag";
        case Kind::Pruned: return "prune";
        default: break;
    }
    if (update.remote.starts_with("refs/tags/")) return "storing tag";
    if (update.remote.starts_with("refs/heads/")) return "storing head";
    return "storing ref";
}

// Freeing a transaction also releases the locks it still holds, so each early return after locking
// leaves the references unlocked.
struct TransactionDeleter {
    void operator()(git_transaction* tx) const { git_transaction_free(tx); }
};
struct SignatureDeleter {
    void operator()(git_signature* sig) const { git_signature_free(sig); }
};

}  // namespace

// Lists the stale names first, then the planned references, each in plan order. The first failing
// comparison ends the whole decision with an error, and since nothing is written here the
// repository stays as it was.
sc::Result<std::vector<RefUpdate>> decide_ref_updates(git_repository& repo, const FetchRefPlan& plan) {
    std::vector<RefUpdate> out;
    for (const auto& name : plan.stale) {
        RefUpdate update{Kind::Pruned, "", name, current_value(repo, name), std::nullopt, {}};
        // A stale name that no longer resolves has nothing to delete.
        if (!update.old_id) continue;
        // A branch checked out in some worktree must not disappear beneath it, so its pruning
        // turns into a rejection that names the folder.
        if (name.starts_with("refs/heads/"))
            if (const auto folder = refs::worktree_with_branch(&repo, name)) {
                update.kind = Kind::Rejected;
                update.reason = fmt::format("not pruned: checked out at '{}'", folder->string());
            }
        out.push_back(std::move(update));
    }
    for (const auto& ref : plan.refs) {
        // Without a local name the reference is fetched but not stored, so there is no update to
        // decide.
        if (!ref.local) continue;
        auto update = decided(repo, ref);
        if (!update) return std::unexpected(std::move(update.error()));
        out.push_back(std::move(*update));
    }
    return out;
}

namespace {

// One transaction over the updates `take` selects: each locked, checked to be where the decision
// saw it, then all written.
sc::Result<void> apply_in_one_transaction(git_repository& repo, const std::vector<RefUpdate>& updates,
                                          std::string_view reflog_prefix, bool (*take)(const RefUpdate&)) {
    // Returns before any signature or transaction is made when `take` selects nothing.
    if (std::ranges::none_of(updates, take)) return {};
    git_signature* raw_sig = nullptr;
    // Fails when no user name or email is configured. A fetch should not depend on that, so the
    // reflog entry is then signed "unknown" with the current time.
    if (git_signature_default(&raw_sig, &repo) < 0) {
        git_error_clear();
        if (const int rc = git_signature_now(&raw_sig, "unknown", "unknown"); rc < 0)
            return std::unexpected(sc::git_error_with_context(rc, "Failed to name the reflog's author"));
    }
    const std::unique_ptr<git_signature, SignatureDeleter> sig(raw_sig);
    git_transaction* raw_tx = nullptr;
    if (const int rc = git_transaction_new(&raw_tx, &repo); rc < 0)
        return std::unexpected(sc::git_error_with_context(rc, "Failed to start the reference updates"));
    const std::unique_ptr<git_transaction, TransactionDeleter> tx(raw_tx);
    // All locks are taken before any value is compared. Comparing and locking one reference at a
    // time would leave those not yet locked free to move after the decision.
    for (const auto& update : updates) {
        if (!take(update)) continue;
        if (const int rc = git_transaction_lock_ref(raw_tx, update.local.c_str()); rc < 0)
            return std::unexpected(
                sc::git_error_with_context(rc, fmt::format("Failed to lock '{}'; nothing was updated", update.local)));
    }
    // Locked: nothing else moves them now; each must still be where the decision saw it.
    for (const auto& update : updates) {
        if (!take(update)) continue;
        const auto now = current_value(repo, update.local);
        // Same means absent both times, or present both times with equal ids. The first test makes
        // the presence agree, so old_id is only dereferenced when it holds a value.
        const bool same = now.has_value() == update.old_id.has_value() && (!now || git_oid_equal(&*now, &*update.old_id));
        if (!same)
            return std::unexpected(sc::BackendError::refusal(fmt::format(
                "'{}' changed while the fetch ran; nothing was updated. Fetch again.", update.local)));
    }
    // These calls only queue changes inside the transaction; the references are written by the
    // commit below. An empty new_id means deletion, which takes no reflog message.
    for (const auto& update : updates) {
        if (!take(update)) continue;
        const std::string message = fmt::format("{}: {}", reflog_prefix, reflog_action(update));
        const int rc = update.new_id
                           ? git_transaction_set_target(raw_tx, update.local.c_str(), &*update.new_id, sig.get(),
                                                        message.c_str())
                           : git_transaction_remove(raw_tx, update.local.c_str());
        if (rc < 0)
            return std::unexpected(
                sc::git_error_with_context(rc, fmt::format("Failed to update '{}'; nothing was updated", update.local)));
    }
    if (const int rc = git_transaction_commit(raw_tx); rc < 0)
        return std::unexpected(sc::git_error_with_context(rc, "Failed to write the fetched references"));
    // A deleted reference's log goes with it, as git deletes it (libgit2's transaction keeps it).
    for (const auto& update : updates)
        if (take(update) && !update.new_id && git_reflog_delete(&repo, update.local.c_str()) < 0) git_error_clear();
    return {};
}

// Whether a reference pruned stands where a new one needs a folder, or the other way round
// (refs/remotes/origin/a pruned, refs/remotes/origin/a/b new).
bool folder_conflict(const std::vector<RefUpdate>& updates) {
    for (const auto& pruned : updates) {
        if (pruned.kind != Kind::Pruned) continue;
        for (const auto& update : updates) {
            if (!update.lands() || update.kind == Kind::Pruned) continue;
            // The slash keeps mere name prefixes apart: "refs/remotes/origin/a/" begins ".../a/b"
            // but not ".../ab". Names of equal length never match, because the one with the slash
            // added is longer than the other.
            const auto& [shorter, longer] = pruned.local.size() < update.local.size()
                                                ? std::pair(&pruned.local, &update.local)
                                                : std::pair(&update.local, &pruned.local);
            if (longer->starts_with(*shorter + "/")) return true;
        }
    }
    return false;
}

}  // namespace

sc::Result<void> apply_ref_updates(git_repository& repo, const std::vector<RefUpdate>& updates,
                                   std::string_view reflog_prefix) {
    // Normally deletions and new values share one transaction. With a conflict they cannot,
    // because a loose reference is a file and the other name needs a folder at that same path, so
    // the deletions are committed first. If they fail, storing is not attempted.
    if (!folder_conflict(updates))
        return apply_in_one_transaction(repo, updates, reflog_prefix, [](const RefUpdate& u) { return u.lands(); });
    // As git, which prunes before it stores: the pruned names make room first.
    if (auto pruned = apply_in_one_transaction(repo, updates, reflog_prefix,
                                               [](const RefUpdate& u) { return u.kind == Kind::Pruned; });
        !pruned)
        return pruned;
    return apply_in_one_transaction(repo, updates, reflog_prefix,
                                    [](const RefUpdate& u) { return u.lands() && u.kind != Kind::Pruned; });
}

// Formats one line in the style of git's fetch output, with the leading mark telling the kind. Two
// dots join the ids of a fast-forward and three those of a forced update, as in git's range
// notation.
std::string update_line(const RefUpdate& update) {
    const std::string remote = update.remote.empty() ? std::string("(none)") : std::string(shown_ref_name(update.remote));
    const std::string_view local = shown_ref_name(update.local);
    switch (update.kind) {
        case Kind::UpToDate: return fmt::format(" = [up to date] {} -> {}", remote, local);
        case Kind::FastForward:
            return fmt::format("   {}..{} {} -> {}", abbreviated(update.old_id), abbreviated(update.new_id), remote, local);
        case Kind::Forced:
            return fmt::format(" + {}...{} {} -> {} (forced update)", abbreviated(update.old_id),
                               abbreviated(update.new_id), remote, local);
        case Kind::TagUpdate: return fmt::format(" t [tag update] {} -> {}", remote, local);
        case Kind::Pruned: return fmt::format(" - [deleted] (none) -> {}", local);
        case Kind::Rejected: return fmt::format(" ! [rejected] {} -> {} ({})", remote, local, update.reason);
        case Kind::New: break;
    }
    // Only New gets here. The label depends on the remote name, not on where the reference is
    // stored locally.
    const char* what = update.remote.starts_with("refs/tags/")    ? "[new tag]"
                       : update.remote.starts_with("refs/heads/") ? "[new branch]"
                                                                  : "[new ref]";
    return fmt::format(" * {} {} -> {}", what, remote, local);
}

// Builds both lists in one pass, each line bringing its own leading newline. One rejection and no
// landed update gives "rejected 1 reference:", the line itself, then "Nothing else changed.";
// updates that are neither rejected nor landed are not mentioned.
std::string rejected_updates_text(std::string_view url, const std::vector<RefUpdate>& updates) {
    std::string rejected;
    std::string landed;
    std::size_t count = 0;
    for (const auto& update : updates) {
        if (update.kind == Kind::Rejected) {
            rejected += "\n" + update_line(update);
            ++count;
        } else if (update.lands()) {
            landed += "\n" + update_line(update);
        }
    }
    std::string text = fmt::format("The fetch from {} rejected {} {}:{}", url, count,
                                   count == 1 ? "reference" : "references", rejected);
    text += landed.empty() ? std::string("\nNothing else changed.") : "\nUpdated:" + landed;
    return text;
}

}  // namespace git_logic::remotes
