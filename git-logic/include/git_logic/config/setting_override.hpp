#pragma once
// A setting a repository handle's own libgit2 lookups read with another value than its
// configuration files hold, without writing any file: a read-only level in memory above every
// file's (writes still go to the files).
#include <git2.h>

#include <string>

namespace git_logic::config {

// libgit2 then reads `key` (its normalised name, e.g. "core.attributesfile") in `repository` as
// `value`. False when it could not be put in place (libgit2's own value stays).
bool override_setting(git_repository* repository, const std::string& key, const std::string& value);

}  // namespace git_logic::config
