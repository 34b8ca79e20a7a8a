#pragma once
// Where the application keeps its files on Linux.
#include <filesystem>
#include <string_view>

namespace app {

inline constexpr std::string_view kAppIdentifier = "io.gitstravel.app";

// APPDATA + identifier when APPDATA is set (tests set it); otherwise
// $XDG_CONFIG_HOME (or ~/.config) + identifier.
std::filesystem::path application_folder();
// $XDG_STATE_HOME (or ~/.local/state) + identifier + "logs".
std::filesystem::path log_folder();

}  // namespace app
