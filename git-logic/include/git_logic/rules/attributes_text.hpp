#pragma once
// Every attributes file the product reads goes through here, whatever it comes from (the working
// tree, a blob of the index or of a tree being written, a file outside any tree), so that each is
// bounded and parsed as git reads it before libgit2 matches its rules:
// - a file (or blob) of 100 MiB or more is ignored whole, and a line of 2,048 bytes or more is
//   ignored, each with git's warning in the log;
// - a quoted pattern (`"q z" text`) is unquoted as git unquotes it; libgit2 1.5's parser does
//   not, so the pattern is handed to it with its blanks escaped, the one form it reads as one
//   pattern. A line whose pattern libgit2 cannot be given as git reads it (one with a newline or
//   a CR in it, or an unquoted one ending in "\" before the attributes: git's matches no path)
//   is left out;
// - a negated pattern (`!x.txt`, quoted or not) is left out with git's warning: libgit2 would
//   match every path but the one named;
// - the text handed on has no CR: git reads a CR as a blank, and libgit2's line-ending check of
//   an attributes file itself must see the index's own version, not this one.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::rules {

inline constexpr std::uint64_t kAttributesFileLimit = 100 * 1024 * 1024;
inline constexpr std::size_t kAttributesLineLimit = 2048;

enum class AttributesOrigin { File, Blob };

// Whether an attributes file of `size` bytes is read at all; when it is not, git's warning for
// `name` goes to the log.
bool attributes_size_readable(std::uint64_t size, std::string_view name, AttributesOrigin origin);

// The rules of the attributes file `name`, whose bytes are `text`, as libgit2's parser is to read
// them (above). Lines left out as git leaves them out are named in the log.
std::string attributes_as_git_reads(std::string_view text, std::string_view name);

// The attributes file at the repository-relative `path` below the open working directory `root`
// (reached without following a link; a link or anything but a regular file is not read), as
// above; nothing when there is none to read.
std::optional<std::string> read_attributes_beneath(int root, std::string_view path);
// The same for a file outside any tree (its absolute path; a link to it is followed, as git's).
std::optional<std::string> read_attributes_file(const std::string& full_path);
// The same for the blob `id` of the attributes file at `path`.
std::optional<std::string> read_attributes_blob(git_repository* repository, const git_oid& id, std::string_view path);
// The blob `id` of the attributes file at `path`, looked up only when its header says it is a
// blob under the bound above (git's warning logged when `warn` and it is not); an empty handle
// otherwise.
repository::BlobHandle bounded_attributes_blob(git_repository* repository, const git_oid& id, std::string_view path,
                                               bool warn);

}  // namespace git_logic::rules
