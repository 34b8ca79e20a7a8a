/*
 * Works out which attributes files outside the working tree apply to a repository.
 * user_attributes_file resolves the user's file from configuration or environment; the other two
 * functions build on it, one to point libgit2 at that file, the other to tell whether such sources
 * exist at all.
 */
#include "git_logic/rules/attribute_sources.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/search_paths.hpp"
#include "git_logic/config/setting_override.hpp"

namespace git_logic::rules {
namespace {

bool any_exists(const std::vector<std::string>& dirs, const char* name) {
    for (const std::string& dir : dirs)
        if (::access((dir + "/" + name).c_str(), F_OK) == 0) return true;
    return false;
}

constexpr const char* kSetting = "core.attributesfile";

}  // namespace

std::optional<std::string> user_attributes_file(git_config* config, const char* workdir) {
    if (config != nullptr && config::config_has(config, kSetting)) {
        // Once set, the setting is final: an empty or unreadable path means no file, not a fall
        // back to the defaults below.
        auto path = config::path_setting(config, kSetting);
        if (!path || path->empty()) return std::nullopt;
        // A relative path starts at the top of the working tree: "attrs" with workdir "/w" gives
        // "/w/attrs". Without a working tree it stays as written.
        if (path->front() != '/' && workdir != nullptr && *workdir != '\0') {
            std::string top(workdir);
            if (top.back() != '/') top.push_back('/');
            *path = top + *path;
        }
        return path;
    }
    // An empty variable counts as unset, so HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/git/attributes";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.config/git/attributes";
    return std::nullopt;
}

void read_user_attributes_file_as_git(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return;
    }
    const repository::ConfigHandle config(raw);
    const auto setting = config::config_string(config.get(), kSetting);
    if (!setting || setting->empty()) return;  // libgit2 reads no file, or git's default
    // Only "~" paths, and relative ones where there is a working tree, need overriding; an
    // absolute path is left as it is.
    const bool read_elsewhere = setting->front() == '~' || (setting->front() != '/' && workdir != nullptr);
    if (!read_elsewhere) return;
    // A path git cannot expand reads nothing.
    config::override_setting(repository, kSetting, user_attributes_file(config.get(), workdir).value_or(""));
}

bool attributes_only_in_worktree(git_repository* repository, git_config* config) {
    // A value that yields no boolean counts as on, so the answer leans to false.
    if (config::config_has(config, "core.autocrlf") && config::config_bool(config, "core.autocrlf").value_or(true))
        return false;
    // The setting replaces the default user file, so that one is looked for only when the setting
    // is absent.
    if (config::config_has(config, kSetting)) {
        const auto file = user_attributes_file(config, git_repository_workdir(repository));
        if (file && ::access(file->c_str(), F_OK) == 0) return false;
    } else if (any_exists(config::libgit2_search_path(GIT_CONFIG_LEVEL_XDG), "attributes")) {
        return false;
    }
    if (any_exists(config::libgit2_search_path(GIT_CONFIG_LEVEL_SYSTEM), "gitattributes")) return false;
    // The two directories differ in a linked worktree, so both are checked.
    for (const char* dir : {git_repository_commondir(repository), git_repository_path(repository)})
        if (dir && ::access((std::string(dir) + "/info/attributes").c_str(), F_OK) == 0) return false;
    return true;
}

}  // namespace git_logic::rules
