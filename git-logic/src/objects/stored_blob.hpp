#pragma once
// A large blob read where git keeps it, as git streams one: a loose object (its file inflated a
// chunk at a time), or a pack entry stored whole, not as a delta (found through the packs' index
// files, versions 1 and 2, its entry header read at its offset, its compressed bytes inflated
// straight from the pack file). Anything else (a delta, an object of another object store, a
// pack reached only through a multi-pack index, a file of a form not read here) is nothing:
// libgit2 reads it whole.
#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "git_logic/objects/blob_stream.hpp"

namespace git_logic::objects {

struct StoredBlob {
    std::uint64_t size = 0;  // as the object declares it
    std::unique_ptr<BlobStream::Source> source;
};

// The blob `id` as a loose object of `objects_folder` (a repository's "objects").
std::optional<StoredBlob> open_loose_blob(const std::string& objects_folder, const git_oid& id);
// The blob `id` stored whole in a pack of the repository's objects folder, taken from its
// object store's pack set (its indexes and packs mapped once, what they refuse kept).
std::optional<StoredBlob> open_packed_blob(git_repository* repository, const git_oid& id);

}  // namespace git_logic::objects
