#pragma once
// Reading working-tree entries safely. Only regular files are read as content and symbolic links
// as their target text; FIFOs, sockets and devices are never opened for reading (a FIFO would
// block the reader forever, a device such as /dev/zero never ends).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

enum class WorktreeEntryKind { Missing, Directory, RegularFile, SymbolicLink, Special };

// What the path names, without following a symbolic link (lstat). Missing also stands for a
// path that cannot be examined at all.
WorktreeEntryKind worktree_entry_kind(const std::string& full_path);

// The whole content of the regular file at `full_path` (a symbolic link is followed), or nothing
// when it is not a regular file, is larger than `limit` bytes or cannot be read. Never blocks.
std::optional<std::string> read_regular_file(const std::string& full_path, std::uint64_t limit);

// The same for a repository-relative path below the open working directory `root`, reached
// without following any symbolic link (a link in a leading folder or at the path gives nothing).
std::optional<std::string> read_regular_file_beneath(int root, std::string_view path, std::uint64_t limit);

// The error for a working-tree entry that is neither a regular file, a symbolic link nor a
// directory: Generic "Cannot read '<path>': it is not a regular file or a symbolic link".
shared_contracts::BackendError special_file_error(std::string_view path);

}  // namespace git_logic::worktree
