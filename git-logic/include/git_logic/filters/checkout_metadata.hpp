#pragma once
// What git tells a long-running filter process about the checkout a smudged file belongs to,
// after the file's path: the reference being checked out ("ref=") and its commit ("treeish="),
// where the write is a checkout of one; the blob written ("blob=") is the file's own. Each
// operation says which it writes, as the git command it stands for does: a switch names the
// branch and its commit, a reset or a fast-forward only the commit, a discard, a cherry-pick and
// a conflict put on disk neither. Git LFS and other filters read them.
#include <git2.h>

#include <optional>
#include <string>

#include "shared_contracts/object_id.hpp"

namespace git_logic::filters {

struct CheckoutMetadata {
    std::optional<std::string> ref;                     // a full reference name
    std::optional<shared_contracts::ObjectId> treeish;  // the commit checked out

    // A checkout of `commit` by a name git does not pass on (an id, HEAD detached).
    static CheckoutMetadata of_commit(const shared_contracts::ObjectId& commit) { return {std::nullopt, commit}; }
    // A checkout of `commit` named by the reference `ref`.
    static CheckoutMetadata of_ref(std::string ref, const shared_contracts::ObjectId& commit) {
        return {std::move(ref), commit};
    }
    bool operator==(const CheckoutMetadata&) const = default;
};

// How git names HEAD's commit to a filter when a command is given HEAD: by the branch HEAD is
// on; detached, by "HEAD" itself for a path checkout (`git checkout HEAD -- <path>`, `git
// restore`) and by nothing for a reset (`git reset --hard`, `git reset --merge`).
enum class DetachedHead { NamedHead, Unnamed };
CheckoutMetadata checkout_metadata_of_head(git_repository* repository, const shared_contracts::ObjectId& head,
                                           DetachedHead detached);

}  // namespace git_logic::filters
