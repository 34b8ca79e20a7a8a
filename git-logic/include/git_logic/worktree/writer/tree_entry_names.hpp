#pragma once
// The paths git refuses to put in a working tree or an index (its verify_path, with the NTFS
// protections on, as git has them by default): an empty, "." or ".." component, ".git" in any
// letter case, and the names NTFS takes for ".git" (".git" with trailing spaces or dots, or an
// alternate stream after it, "git~1", a "\" before either), and a ".gitmodules" (or its short
// names) that is a symbolic link. A tree object may hold any of them; none is ever written. Nor is
// a path below more folders than git allows a tree to nest (its core.maxTreeDepth).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "git_logic/worktree/tree_changes.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// How many folders deep git reads a tree at most.
inline constexpr std::size_t kMaxTreeDepth = 4096;

// Whether git writes a tree entry of `mode` at `path` (a full repository path).
bool git_accepts_path(std::string_view path, std::uint32_t mode);

// Generic "Invalid path '<path>': git refuses to write it, so nothing was changed" (or, for a
// path too deep, that it lies deeper than git reads a tree) for the first path of either side of
// `changes` that git refuses.
shared_contracts::Result<void> refuse_paths_git_refuses(std::span<const TreeChange> changes);
shared_contracts::BackendError path_git_refuses(std::string_view path);

}  // namespace git_logic::worktree
