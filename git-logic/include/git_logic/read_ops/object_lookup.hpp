#pragma once
// Looking up objects by id with the failure as a BackendError.
#include <git2.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::read_ops {

inline shared_contracts::Result<TreeHandle> lookup_tree(git_repository* repository, const shared_contracts::ObjectId& id) {
    git_tree* raw = nullptr;
    const git_oid oid = id.to_git_oid();
    if (const int rc = git_tree_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(shared_contracts::BackendError::from_git_error(rc));
    return TreeHandle(raw);
}

}  // namespace git_logic::read_ops
