#pragma once
// Removing a folder the application itself created (the clean-up of a failed clone).
#include <filesystem>
#include <system_error>

namespace git_logic::repository {

// Removes the folder and everything below it. Symbolic links inside are removed as links; what
// they point to is never touched. Returns the operating system's error, or an empty error code.
std::error_code remove_dir_all(const std::filesystem::path& folder);

}  // namespace git_logic::repository
