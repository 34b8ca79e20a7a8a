#include "git_logic/sequencer/state_cleanup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace git_logic::sequencer {

namespace {

constexpr std::string_view kRemovedMark = ".tmp-removed-";

shared_contracts::BackendError failure(std::string_view context, const std::string& text) {
    return shared_contracts::with_context(context, text);
}

// Folders an earlier clean-up moved aside and did not get to delete (it was killed).
void remove_folders_moved_aside(const std::filesystem::path& git_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(kRemovedMark) == std::string::npos) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

}  // namespace

shared_contracts::Result<void> end_pick_in_progress(git_repository* repository, std::string_view failure_context) {
    const std::filesystem::path git_dir = git_repository_path(repository);
    for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
        if (::unlink((git_dir / name).c_str()) != 0 && errno != ENOENT)
            return std::unexpected(failure(failure_context, fmt::format("could not remove '{}': {}",
                                                                        (git_dir / name).string(), std::strerror(errno))));
    }
    return {};
}

shared_contracts::Result<void> cleanup_operation_state(git_repository* repository, std::string_view failure_context) {
    const std::filesystem::path git_dir = git_repository_path(repository);
    remove_folders_moved_aside(git_dir);
    // Each state folder goes by one rename, so that no kill leaves half of it (a todo list
    // without its head, say) for git or us to take for an operation in progress; it is deleted
    // once it is out of the way.
    for (const char* name : {"sequencer", "rebase-merge", "rebase-apply"}) {
        const std::filesystem::path aside = git_dir / fmt::format("{}{}{}", name, kRemovedMark, ::getpid());
        if (::rename((git_dir / name).c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(failure(failure_context, fmt::format("could not move '{}' aside: {}",
                                                                        (git_dir / name).string(), std::strerror(errno))));
    }
    // Then the files, the ones that name an operation in progress first.
    for (const char* name :
         {"CHERRY_PICK_HEAD", "REVERT_HEAD", "MERGE_HEAD", "REBASE_HEAD", "AUTO_MERGE", "MERGE_MODE", "MERGE_MSG"}) {
        if (::unlink((git_dir / name).c_str()) != 0 && errno != ENOENT)
            return std::unexpected(failure(failure_context, fmt::format("could not remove '{}': {}",
                                                                        (git_dir / name).string(), std::strerror(errno))));
    }
    remove_folders_moved_aside(git_dir);
    return {};
}

}  // namespace git_logic::sequencer
