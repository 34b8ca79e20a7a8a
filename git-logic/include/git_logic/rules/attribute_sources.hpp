#pragma once
// Where attributes can come from besides the working tree's own ".gitattributes" files.
#include <git2.h>

#include <optional>
#include <string>

namespace git_logic::rules {

// The user's attributes file as git reads it: core.attributesFile with "~/" and "~user/"
// expanded and a relative path taken from the top of the working tree `workdir` (as it stands
// without one), or where the setting is missing git's default under the user's configuration
// folder. Nothing where there is none to read.
std::optional<std::string> user_attributes_file(git_config* config, const char* workdir);

// libgit2 reads core.attributesFile itself, with "~/" from a search folder of its own and a
// relative path from the process's folder. This makes its lookups in `repository` read the file
// git reads (where the setting is one they would read elsewhere).
void read_user_attributes_file_as_git(git_repository* repository);

// Whether libgit2 finds no attributes file but the working tree's ".gitattributes" files (and
// the index's): none in the system or the user's configuration, none under info/, and
// core.autocrlf off (it converts without any attribute; "input", no boolean, converts too).
bool attributes_only_in_worktree(git_repository* repository, git_config* config);

}  // namespace git_logic::rules
