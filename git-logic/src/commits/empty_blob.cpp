/*
 * Yields a handle to git's zero-length blob: it looks the blob up under its fixed SHA-1 id and,
 * when that fails, writes an empty buffer and looks up the id the write returned.
 */
#include "git_logic/commits/empty_blob.hpp"

namespace git_logic::commits {

using shared_contracts::BackendError;

shared_contracts::ObjectId empty_blob_oid() {
    static const shared_contracts::ObjectId id = *shared_contracts::ObjectId::from_hex("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    return id;
}

shared_contracts::Result<repository::BlobHandle> empty_blob_id(git_repository* repository) {
    const git_oid oid = empty_blob_oid().to_git_oid();
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository, &oid) == 0) return repository::BlobHandle(raw);
    // Drops the failed lookup's message, since a miss is handled by writing the blob.
    git_error_clear();
    git_oid written{};
    if (const int rc = git_blob_create_from_buffer(&written, repository, "", 0); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    if (const int rc = git_blob_lookup(&raw, repository, &written); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return repository::BlobHandle(raw);
}

}  // namespace git_logic::commits
