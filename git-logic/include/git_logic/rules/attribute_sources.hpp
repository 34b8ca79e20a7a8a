#pragma once
// Where attributes can come from besides the working tree's own ".gitattributes" files.
#include <git2.h>

namespace git_logic::rules {

// Whether libgit2 finds no attributes file but the working tree's ".gitattributes" files (and
// the index's): none in the system or the user's configuration, none under info/, and
// core.autocrlf off (it converts without any attribute; "input", no boolean, converts too).
bool attributes_only_in_worktree(git_repository* repository, git_config* config);

}  // namespace git_logic::rules
