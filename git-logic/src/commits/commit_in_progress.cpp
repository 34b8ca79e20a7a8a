/*
 * Reads the parents a merge in progress will add, and clears git's marker files once a commit has
 * concluded a merge, squash, cherry-pick or revert. The clean-up goes file by file and treats an
 * absent file as normal, so it can run after any commit. It stops at the first file that cannot be
 * removed, leaving those already removed gone.
 */
#include "git_logic/commits/commit_in_progress.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "git_logic/repository/remove_dir_all.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::commits {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

namespace fs = std::filesystem;

// Called from libgit2's C code, which an exception must not pass through; a failed push_back
// becomes -1, which ends the iteration and comes back as its result.
int collect_merge_head(const git_oid* oid, void* payload) {
    try {
        static_cast<std::vector<ObjectId>*>(payload)->push_back(ObjectId::from_git_oid(*oid));
        return 0;
    } catch (...) {
        return -1;
    }
}

// Removes one state file; true when it was there.
Result<bool> remove_file(const fs::path& file) {
    std::error_code ec;
    // A file that is not there gives false with no error set, so only real failures reach the
    // branch below.
    const bool removed = fs::remove(file, ec);
    if (ec)
        return std::unexpected(
            shared_contracts::with_context(fmt::format("Failed to remove '{}'", file.string()), ec.message()));
    return removed;
}

// Whether the sequencer has nothing left after the step just committed: its todo list holds at
// most that step. A missing list means no sequence, which keeps its folder as git does.
bool sequence_finished(const fs::path& todo) {
    std::ifstream in(todo, std::ios::binary);
    if (!in) return false;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto eol = text.find('\n');
    // "pick a\n" has its only line break at the end and counts as finished, as does an empty list;
    // "pick a\npick b\n" has text after the first break and does not.
    return eol == std::string::npos || eol + 1 == text.size();
}

}  // namespace

Result<std::vector<ObjectId>> read_merge_heads(git_repository* repository) {
    std::vector<ObjectId> heads;
    const int rc = git_repository_mergehead_foreach(repository, collect_merge_head, &heads);
    // No MERGE_HEAD simply means no merge is running: the answer is an empty list, and libgit2's
    // stored error is cleared so that it cannot surface later.
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::vector<ObjectId>{};
    }
    if (rc < 0)
        return std::unexpected(
            shared_contracts::with_context("Failed to read MERGE_HEAD", shared_contracts::git_error_to_string(rc)));
    return heads;
}

Result<bool> remove_state_files_after_commit(git_repository* repository) {
    const fs::path git_dir(git_repository_path(repository));
    bool removed_any = false;

    // Tells a sequencer step from other commits. Without it, an ordinary commit made in the middle
    // of a sequence could delete the sequencer folder.
    bool sequence_step = false;
    for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
        auto removed = remove_file(git_dir / name);
        if (!removed) return std::unexpected(removed.error());
        sequence_step = sequence_step || *removed;
    }
    removed_any = sequence_step;
    if (sequence_step && sequence_finished(git_dir / "sequencer" / "todo")) {
        if (const std::error_code ec = repository::remove_dir_all(git_dir / "sequencer"); ec)
            return std::unexpected(shared_contracts::with_context(
                fmt::format("Failed to remove '{}'", (git_dir / "sequencer").string()), ec.message()));
    }
    for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "SQUASH_MSG", "AUTO_MERGE"}) {
        auto removed = remove_file(git_dir / name);
        if (!removed) return std::unexpected(removed.error());
        removed_any = removed_any || *removed;
    }
    if (removed_any) write_ops_logger().info("Removed the state files of the operation the commit concluded");
    return removed_any;
}

}  // namespace git_logic::commits
