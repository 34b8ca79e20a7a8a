#include "git_logic/repository/remove_dir_all.hpp"

namespace git_logic::repository {

std::error_code remove_dir_all(const std::filesystem::path& folder) {
    std::error_code ec;
    // remove_all does not follow symbolic links: a link is removed, its target stays.
    std::filesystem::remove_all(folder, ec);
    return ec;
}

}  // namespace git_logic::repository
