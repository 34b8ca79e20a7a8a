#pragma once
// The `ident` attribute as git applies it: every `$Id$` (and every `$Id: … $` that git takes for
// its own) becomes `$Id: <blob id> $` in the working tree, and `$Id$` again on the way to the
// object database (git's ident_to_worktree and ident_to_git). libgit2's own ident filter handles
// the first one only; this one runs beside it, and what is left for it to do then changes
// nothing.
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::filters {

// `text` with every keyword expanded to `blob_hex`; nothing when it holds none.
std::optional<std::string> ident_to_worktree(std::string_view text, std::string_view blob_hex);
// `text` with every expanded keyword collapsed; nothing when it holds none.
std::optional<std::string> ident_to_git(std::string_view text);

// Registers the conversion in both directions with libgit2 (priority just below libgit2's own
// ident); called once, by ensure_libgit2.
void register_ident_filter();

}  // namespace git_logic::filters
