#pragma once
// A pack of large blobs written as a stream, for a fetch from a repository on this computer:
// libgit2's pack builder reads every object whole (a 512 MiB blob is 512 MiB of memory), where
// git's pack-objects streams what is above its big-file threshold. Each blob is read a chunk at
// a time from the source (objects/blob_stream.hpp), deflated and handed to the fetching
// repository's pack writer, which indexes it as it arrives; no delta is made of such a blob, as
// git makes none.
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <vector>

namespace git_logic::remotes {

// Writes `blobs` of `source` as one pack into `writepack` and commits it; `stats` is the
// transfer's count. Returns 0 or a libgit2 error code (with the error set).
int write_streamed_blobs(git_repository* source, const std::vector<git_oid>& blobs, git_odb_writepack* writepack,
                         git_indexer_progress* stats);

}  // namespace git_logic::remotes
