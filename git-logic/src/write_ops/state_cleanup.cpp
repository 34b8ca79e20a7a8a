/*
 * Ends an operation in progress by letting libgit2 clear its state, then deletes two more files
 * from the git directory.
 */
#include "git_logic/write_ops/state_cleanup.hpp"

#include <unistd.h>

#include <filesystem>

namespace git_logic::write_ops {

shared_contracts::Result<void> cleanup_operation_state(git_repository* repository, std::string_view failure_context) {
    if (const int rc = git_repository_state_cleanup(repository); rc < 0)
        return std::unexpected(shared_contracts::with_context(failure_context, shared_contracts::git_error_to_string(rc)));
    const std::filesystem::path git_dir = git_repository_path(repository);
    // The results of unlink are ignored, so a name that is absent does not fail the cleanup.
    for (const char* name : {"AUTO_MERGE", "REBASE_HEAD"}) ::unlink((git_dir / name).c_str());
    return {};
}

}  // namespace git_logic::write_ops
