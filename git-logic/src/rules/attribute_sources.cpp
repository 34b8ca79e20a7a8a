#include "git_logic/rules/attribute_sources.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/search_paths.hpp"

namespace git_logic::rules {
namespace {

bool any_exists(const std::vector<std::string>& dirs, const char* name) {
    for (const std::string& dir : dirs)
        if (::access((dir + "/" + name).c_str(), F_OK) == 0) return true;
    return false;
}

}  // namespace

bool attributes_only_in_worktree(git_repository* repository, git_config* config) {
    if (config::config_has(config, "core.autocrlf") && config::config_bool(config, "core.autocrlf").value_or(true))
        return false;
    if (const auto global = config::config_path(config, "core.attributesfile")) {
        if (!global->empty() && (global->front() != '/' || ::access(global->c_str(), F_OK) == 0)) return false;
    } else if (any_exists(config::libgit2_search_path(GIT_CONFIG_LEVEL_XDG), "attributes")) {
        return false;
    }
    if (any_exists(config::libgit2_search_path(GIT_CONFIG_LEVEL_SYSTEM), "gitattributes")) return false;
    for (const char* dir : {git_repository_commondir(repository), git_repository_path(repository)})
        if (dir && ::access((std::string(dir) + "/info/attributes").c_str(), F_OK) == 0) return false;
    return true;
}

}  // namespace git_logic::rules
