#pragma once
// The one reader of configuration values. Each value is read by its exact name (never by a
// pattern: libgit2 1.5 leaks what a pattern match allocates), and a value that is missing or
// cannot be read gives git's default, which the caller names.
#include <git2/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::config {

// A snapshot of the repository's configuration; an empty handle when it cannot be read (every
// read below then gives nothing or the default).
repository::ConfigHandle config_snapshot(git_repository* repository);

// A boolean setting ("true", "yes", "on", "1", …); nothing when it is missing or no boolean.
std::optional<bool> config_bool(git_config* config, const char* name);
bool config_bool(git_config* config, const char* name, bool fallback);

// An integer setting (with git's k, m, g suffixes); nothing when it is missing or no integer.
std::optional<std::int64_t> config_int64(git_config* config, const char* name);

// A string setting; nothing when it is missing or cannot be read.
std::optional<std::string> config_string(git_config* config, const char* name);

// A path setting, with a leading `~/` made the home folder, as git does; nothing when it is
// missing or cannot be read.
std::optional<std::string> config_path(git_config* config, const char* name);

// Whether the setting is there at all (any level, any value).
bool config_has(git_config* config, const char* name);

// config_bool on a fresh snapshot of the repository's configuration.
bool config_flag(git_repository* repository, const char* name, bool fallback);

}  // namespace git_logic::config
