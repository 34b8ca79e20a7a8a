/*
 * Pushes one reference into another repository on the same machine by writing into its folders
 * directly. A walk over the pushing repository, with the receiving side's tips hidden, feeds a
 * pack builder whose pack lands in the receiving object store. The receiving repository is then
 * opened again, its files are checked out where its setting asks for that, and the reference moves
 * last. That order keeps the reference from naming a commit whose objects have not arrived.
 */
#include "git_logic/remotes/local_push_write.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "git_logic/filters/checkout_metadata.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

namespace {

namespace sc = shared_contracts;

// A reference as git's push report names it.
std::string shown(std::string_view ref) {
    // "refs/heads/main" becomes "main"; a name under neither prefix, such as "refs/notes/x", stays
    // whole.
    for (std::string_view prefix : {"refs/heads/", "refs/tags/"})
        if (ref.starts_with(prefix)) return std::string(ref.substr(prefix.size()));
    return std::string(ref);
}
using repository::RepositoryHandle;
using repository::RevwalkHandle;
using PackbuilderHandle = repository::GitHandle<git_packbuilder, git_packbuilder_free>;

// Failure comes back as a null handle and the return code is dropped, so a caller that reports it
// passes -1 in its place.
RepositoryHandle opened(const std::string& target) {
    git_repository* raw = nullptr;
    if (objects::open_repository_with_readers(&raw, target.c_str()) < 0) return nullptr;
    return RepositoryHandle(raw);
}

sc::BackendError failed(const std::string& what, int rc) {
    return sc::BackendError::git(fmt::format("{}: {}", what, sc::git_error_to_string(rc)));
}

}  // namespace

bool is_local_repository_with_worktree(const std::string& target) {
    const RepositoryHandle repo = opened(target);
    // A target that cannot be opened is an ordinary "no" here, so its error must not linger for a
    // later call to report.
    git_error_clear();
    return repo && !git_repository_is_bare(repo.get());
}

sc::Result<void> push_into_local_repository(git_repository& pushing, const std::string& target,
                                            const LocalPushUpdate& update, const std::optional<git_oid>& listed_old,
                                            const repository::StatusSender& status_sender,
                                            const sc::OperationMetadata& metadata) {
    RepositoryHandle receiving = opened(target);
    if (!receiving) return std::unexpected(failed(fmt::format("Failed to open the repository at {}", target), -1));
    // The dereferences of new_id further down rely on this check.
    if (!update.new_id) return std::unexpected(sc::BackendError::generic("A push here never deletes a reference"));

    git_revwalk* raw_walk = nullptr;
    if (const int rc = git_revwalk_new(&raw_walk, &pushing); rc < 0)
        return std::unexpected(failed("Failed to list what the push sends", rc));
    const RevwalkHandle walk(raw_walk);
    if (const int rc = git_revwalk_push(raw_walk, &*update.new_id); rc < 0)
        return std::unexpected(failed("Failed to list what the push sends", rc));
    // If the tips cannot be read nothing is hidden, which makes the pack larger but still
    // complete.
    hide_receiving_tips(raw_walk, pushing, receiving.get());
    git_packbuilder* raw_pack = nullptr;
    if (const int rc = git_packbuilder_new(&raw_pack, &pushing); rc < 0)
        return std::unexpected(failed("Failed to build the pack", rc));
    const PackbuilderHandle pack(raw_pack);
    if (const int rc = git_packbuilder_insert_walk(raw_pack, raw_walk); rc < 0)
        return std::unexpected(failed("Failed to build the pack", rc));
    // Pushing a new branch at a commit the receiving side already reaches leaves nothing to send;
    // no pack is written and only the reference changes.
    if (git_packbuilder_object_count(raw_pack) > 0) {
        // Linked worktrees share one object store in the common directory, so the path starts
        // there and not at the worktree's own git directory.
        const std::string folder =
            (std::filesystem::path(git_repository_commondir(receiving.get())) / "objects" / "pack").string();
        if (const int rc = git_packbuilder_write(raw_pack, folder.c_str(), 0, nullptr, nullptr); rc < 0)
            return std::unexpected(failed(fmt::format("Failed to write the pack into {}", target), rc));
    }

    // Objects first (seen by a repository opened after them), then its files where it wants
    // them written, the reference last, only from what the push saw.
    receiving = opened(target);
    if (!receiving) return std::unexpected(failed(fmt::format("Failed to open the repository at {}", target), -1));
    // Stays default-made when no files are to be written; the calls at the end go through it in
    // both cases.
    worktree::PendingCheckout checkout;
    if (updates_checked_out_files(receiving.get(), update.destination)) {
        const auto commit = sc::ObjectId::from_git_oid(*update.new_id);
        const std::string dirty = fmt::format(
            "[remote rejected] {} -> {} (Working directory has unstaged changes): the repository at {} has changes "
            "in its working tree or index, which receive.denyCurrentBranch updateInstead does not overwrite",
            shown(update.source), shown(update.destination), target);
        auto begun = worktree::begin_checkout(receiving.get(), commit, filters::CheckoutMetadata::of_commit(commit),
                                              status_sender, metadata, dirty);
        if (!begun) return std::unexpected(std::move(begun.error()));
        checkout = std::move(*begun);
    }
    // With an id from the listing, the update may overwrite (force 1) but only while the reference
    // still holds that id: listed at A and since moved to B, it fails and B stays. Without one,
    // force 0 makes the call fail if the reference has appeared in the meantime.
    git_reference* raw_ref = nullptr;
    const int rc = listed_old ? git_reference_create_matching(&raw_ref, receiving.get(), update.destination.c_str(),
                                                              &*update.new_id, 1, &*listed_old, "push")
                              : git_reference_create(&raw_ref, receiving.get(), update.destination.c_str(),
                                                     &*update.new_id, 0, "push");
    // The checkout began before the reference moved, so a failed move has to go back through it
    // and not simply return the error.
    if (rc < 0)
        return std::unexpected(checkout.put_back_after(sc::BackendError::generic(fmt::format(
            "[remote rejected] {} -> {} (failed to update ref): {} moved in the repository at {} while the push ran, "
            "or could not be written: {}",
            update.source, update.destination, update.destination, target, sc::git_error_to_string(rc)))));
    git_reference_free(raw_ref);
    return checkout.complete(fmt::format("{} was pushed to {} and its files checked out", update.destination, target));
}

}  // namespace git_logic::remotes
