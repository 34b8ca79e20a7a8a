#pragma once
// Working-tree files in their Git form (the to-repository filters applied: line endings, ident,
// the Git LFS clean filter, with the attributes git add reads: filters/checkin_attributes), read
// from an open descriptor, never stored: a read never writes to the object database.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

#include "git_logic/filters/checkin_attributes.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::worktree {

using filters::FilterListHandle;

// True when a filter of the list holds the whole file in memory before it passes anything on
// (line endings, ident); the Git LFS clean filter streams.
bool filters_buffer_whole_file(git_filter_list* filters);

// Passes the Git form of the open regular file `fd` to `sink` piece by piece (a filter that needs
// the whole input, such as line-ending conversion, buffers it inside libgit2, as git does). The
// sink returns false to stop early; the call then fails with GIT_EUSER.
int stream_git_form(git_filter_list* filters, int fd, const std::function<bool(std::string_view)>& sink);

// The id `git hash-object` gives content of that size and bytes.
shared_contracts::ObjectId blob_id_of(std::string_view content);

// The id `git add` would give the open regular file `fd` at `path` (as `git hash-object`, but
// with the index's own version of the path in view, which can leave line endings unconverted):
// filters applied, nothing written. Memory stays bounded: the file is streamed, a line-ending conversion is done here in
// two passes over the file, filtered output beyond a small bound is kept in a temporary file of
// the Git directory until it is hashed (the filters run once), and a file above 256 MiB that another whole-file filter (ident) applies to is not
// read. Fails then, and when the file cannot be read or changes size while it is read.
shared_contracts::Result<shared_contracts::ObjectId> worktree_file_blob_id(filters::CheckinAttributes& attributes, int fd,
                                                                          std::string_view path);

// The Git form of the open regular file `fd` at `path` in memory; nothing when it would exceed
// `limit` bytes.
shared_contracts::Result<std::optional<std::string>> read_git_form(filters::CheckinAttributes& attributes, int fd,
                                                                  std::string_view path, std::uint64_t limit);

}  // namespace git_logic::worktree
