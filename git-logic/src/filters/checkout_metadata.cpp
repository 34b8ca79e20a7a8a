/*
 * Names what a checkout of HEAD writes: a symbolic HEAD pointing under refs/ gives that ref's name
 * with the commit, and anything else, a failed look-up included, gives the form chosen by
 * `detached`.
 */
#include "git_logic/filters/checkout_metadata.hpp"

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::filters {

CheckoutMetadata checkout_metadata_of_head(git_repository* repository, const shared_contracts::ObjectId& head,
                                           DetachedHead detached) {
    const CheckoutMetadata unnamed =
        detached == DetachedHead::NamedHead ? CheckoutMetadata::of_ref("HEAD", head) : CheckoutMetadata::of_commit(head);
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository, "HEAD") < 0) {
        // A missing HEAD has its answer here, so libgit2's error must not linger.
        git_error_clear();
        return unnamed;
    }
    const repository::ReferenceHandle ref(raw);
    if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC) return unnamed;
    const std::string_view target = git_reference_symbolic_target(ref.get());
    if (!target.starts_with("refs/")) return unnamed;
    return CheckoutMetadata::of_ref(std::string(target), head);
}

}  // namespace git_logic::filters
