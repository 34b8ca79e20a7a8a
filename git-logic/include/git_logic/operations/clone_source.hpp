#pragma once
// What a clone from a folder on this computer takes from it. git's clone of a plain path copies
// or hard-links the source's objects folder and refuses one that is, or holds, a symbolic link
// (it would copy whatever the link points at); a file:// URL goes through its transport and
// reads objects only. Ours always reads objects only, through our own local transport; a plain
// path whose objects folder holds a link is refused as git refuses it, before anything is made.
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::operations {

// For a plain local path (not a file:// URL nor any other remote) whose repository opens: git's
// refusal when its objects folder is a link ("failed to start iterator over '<git dir>/objects':
// Not a directory") or holds one ("symlink '<path below objects>' exists, refusing to clone with
// --local"); nothing otherwise. Relative paths start from the process's folder, as libgit2 takes
// them.
std::optional<std::string> local_clone_source_refusal(std::string_view url);

}  // namespace git_logic::operations
