#pragma once
// The empty blob, which stands for the absent side of a merge or a diff.
#include <git2.h>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// e69de29bb2d1d6434b8b29ae775ad8c2e48c5391
shared_contracts::ObjectId empty_blob_oid();

// The empty blob, written into the object database first when it is missing there.
shared_contracts::Result<repository::BlobHandle> empty_blob_id(git_repository* repository);

}  // namespace git_logic::commits
