#pragma once
// libgit2 finds the system, global and XDG configuration files by search paths of folders of its
// own (/etc, $HOME, $XDG_CONFIG_HOME/git) and reads none of the variables by which git moves or
// skips them. These set its search paths once, at its start, from the environment as git reads it:
//   GIT_CONFIG_NOSYSTEM (a boolean): no system configuration file;
//   GIT_CONFIG_SYSTEM: this file as the system configuration file;
//   GIT_CONFIG_GLOBAL: this file as the only global one, in place of both ~/.gitconfig and
//     $XDG_CONFIG_HOME/git/config (empty or /dev/null: none).
// libgit2 looks for fixed names in folders, and the same folders also give it the attribute and
// ignore files git keeps reading under these variables (the system gitattributes, the XDG
// attributes and ignore files). So an overridden level gets a private folder holding what git
// would read there: a configuration file that includes the named one (so that includes inside it
// stay relative to where it is), and links to the attribute and ignore files of the folder it
// replaces. The folders live until libgit2 shuts down; one left by a process that ended without
// removing it is removed by the next start.
//
// One difference remains: libgit2 expands "~/" in configuration values to the first folder of
// its global search path, which is then the private one, not $HOME; path_setting below reads a
// path as git does, and libgit2's own lookups (core.attributesfile, includes) keep the difference.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <git2/types.h>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::config {

// A path-valued setting as git reads it: "~/" (or a lone "~") stands for $HOME and "~user/" for
// that user's home folder. Nothing when the setting is missing or names an unknown user.
std::optional<std::string> path_setting(git_config* config, const char* key);

// The folders libgit2 searches at a configuration level (GIT_CONFIG_LEVEL_SYSTEM, _XDG, _GLOBAL,
// _PROGRAMDATA), in order.
std::vector<std::string> libgit2_search_path(int level);

class ConfigSearchPaths {
public:
    // Nothing to do (and nothing made) when none of the variables is set.
    static std::unique_ptr<ConfigSearchPaths> apply_from_environment();
    ~ConfigSearchPaths();
    ConfigSearchPaths(const ConfigSearchPaths&) = delete;
    ConfigSearchPaths& operator=(const ConfigSearchPaths&) = delete;

private:
    ConfigSearchPaths(std::filesystem::path root, shared_contracts::UniqueFd lock)
        : root_(std::move(root)), lock_(std::move(lock)) {}
    std::filesystem::path root_;
    shared_contracts::UniqueFd lock_;  // held while this process lives
};

}  // namespace git_logic::config
