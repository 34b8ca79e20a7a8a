/*
 * Works out the per-user settings and log folders from environment variables; it only builds paths
 * and creates nothing on disk.
 */
#include "app/app_paths.hpp"

#include <cstdlib>

namespace app {
namespace {

std::filesystem::path env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return {};
    return std::filesystem::path(v);
}

std::filesystem::path xdg_base(const char* variable, std::string_view fallback_below_home) {
    // A relative value is passed over like an unset one: `XDG_STATE_HOME=state` with
    // `HOME=/home/u` gives `/home/u/.local/state`, and without `HOME` the base lies under `/tmp`.
    if (auto p = env_path(variable); !p.empty() && p.is_absolute()) return p;
    auto home = env_path("HOME");
    if (home.empty()) home = "/tmp";
    return home / fallback_below_home;
}

}  // namespace

std::filesystem::path application_folder() {
    if (auto appdata = env_path("APPDATA"); !appdata.empty()) return appdata / kAppIdentifier;
    return xdg_base("XDG_CONFIG_HOME", ".config") / kAppIdentifier;
}

std::filesystem::path log_folder() {
    return xdg_base("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs";
}

}  // namespace app
