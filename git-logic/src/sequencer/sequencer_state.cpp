/*
 * Records a paused cherry-pick sequence on disk, inside the repository's git directory. The full
 * write runs in two steps: first the sequencer folder, which says where the sequence began and
 * what is left, then the two files that describe the single pick in progress. Both steps can also
 * be called on their own. Nothing is kept in memory between calls, and the first write that fails
 * ends the work and comes back as an error carrying its own context text.
 */
#include "git_logic/sequencer/sequencer_state.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/sequencer/git_dir_file.hpp"

namespace git_logic::sequencer {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::Result;
namespace fs = std::filesystem;

namespace {

// The result is a view into the argument, so it lives no longer than that text. Without a newline
// the whole text comes back; a text that starts with one gives an empty view.
std::string_view first_line(std::string_view text) {
    const auto nl = text.find('\n');
    return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Writes the file whole and atomically; the two contexts name a failure to create the file and
// a failure to write it.
Result<void> write_whole(const fs::path& file, std::string_view bytes, std::string_view context,
                         std::string_view create_context = {}) {
    // The return value is an errno number, 0 for success, which is why it can be wrapped in the
    // generic category.
    if (const int err = replace_file_atomically(file, bytes); err != 0) {
        const std::error_code ec(err, std::generic_category());
        // These four codes are taken to mean that the file could not be created. Another code,
        // such as ENOSPC, gets the write context, and so does every failure when the caller passes
        // no create context.
        const bool not_created = err == EACCES || err == ENOENT || err == EROFS || err == ENOTDIR;
        return std::unexpected(shared_contracts::with_context(
            not_created && !create_context.empty() ? create_context : context, shared_contracts::io_error_text(ec)));
    }
    return {};
}

}  // namespace

// Gives one line per commit in the order of the span, and an empty string for an empty span. The
// title is cut at its first newline because each line of the list is an instruction: "Fix
// parser\nDetails" must become "pick <id> Fix parser", or "Details" would stand as a line of its
// own.
std::string sequencer_todo_text(std::span<const shared_contracts::CachedCommit> remaining_commits) {
    std::string text;
    for (const auto& commit : remaining_commits)
        text.append(fmt::format("pick {} {}\n", commit.id.to_hex(), first_line(commit.title)));
    return text;
}

namespace {

// The five files of the sequence, each written whole, the ones naming where the sequence
// started first.
Result<void> write_sequence_folder(const fs::path& folder,
                                   std::span<const shared_contracts::CachedCommit> remaining_commits,
                                   const shared_contracts::CachedCommit& current_tip,
                                   const shared_contracts::ObjectId& original_head, std::string_view original_head_ref) {
    const std::string head = original_head.to_hex();
    if (auto r = write_whole(folder / "head", head + "\n", "Failed to write .git/sequencer/head file"); !r) return r;
    write_ops_logger().debug("Wrote sequencer/head: {}", head);

    // This is the tip at the time of the pause, which differs from `head` once earlier picks have
    // been committed. On abort, git compares HEAD with it to notice that the branch has moved
    // since.
    const std::string safety = current_tip.id.to_hex();
    if (auto r = write_whole(folder / "abort-safety", safety + "\n", "Failed to write .git/sequencer/abort-safety file");
        !r)
        return r;
    write_ops_logger().debug("Wrote sequencer/abort-safety: {}", safety);

    if (auto r = write_whole(folder / "opts", kSequencerOpts, "Failed to write .git/sequencer/opts file"); !r) return r;
    write_ops_logger().debug("Wrote sequencer/opts file");

    // The view is copied into a string first because a string_view cannot be joined to a literal
    // with +.
    if (auto r = write_whole(folder / "original-head-ref", std::string(original_head_ref) + "\n",
                             "Failed to write .git/sequencer/original-head-ref file");
        !r)
        return r;
    write_ops_logger().debug("Wrote sequencer/original-head-ref: {}", original_head_ref);
    // The list last: with head and abort-safety in place, a sequence stopped at any point
    // before it is one that both aborts undo.
    if (auto r = write_whole(folder / "todo", sequencer_todo_text(remaining_commits),
                             "Failed to write to .git/sequencer/todo file", "Failed to create .git/sequencer/todo file");
        !r)
        return r;
    write_ops_logger().debug("Wrote {} commits to sequencer/todo", remaining_commits.size());
    return {};
}

// Shared by the three steps that put the folder in place, so a failed rename is also reported as a
// failure to create it.
Result<void> folder_failure(const std::error_code& ec) {
    return std::unexpected(shared_contracts::with_context("Failed to create .git/sequencer directory",
                                                          shared_contracts::io_error_text(ec)));
}

}  // namespace

Result<void> write_sequence_files(git_repository* repository,
                                  std::span<const shared_contracts::CachedCommit> remaining_commits,
                                  const shared_contracts::CachedCommit& current_tip,
                                  const shared_contracts::ObjectId& original_head, std::string_view original_head_ref) {
    const fs::path git_dir = git_repository_path(repository);
    const fs::path sequencer = git_dir / "sequencer";
    write_ops_logger().info("Writing sequencer state for {} operation with {} remaining commits", "CherryPick",
                            remaining_commits.size());
    // The check that follows looks at the name itself without following a link, so a dangling link
    // counts as present. If the lookup fails for another reason, the name counts as absent and the
    // staging route is taken.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(sequencer, ec))) {
        // A folder left by an earlier pause: each file is replaced whole, in the order above.
        fs::create_directories(sequencer, ec);
        // For a folder that is already there the call above changes nothing; a plain file under
        // that name ends here as an error.
        if (ec) return folder_failure(ec);
        return write_sequence_folder(sequencer, remaining_commits, current_tip, original_head, original_head_ref);
    }
    // A new folder is filled under a temporary name and renamed into place complete: git and our
    // abort see no sequence or a whole one, whenever the write stops.
    std::string staging = (git_dir / "sequencer.tmp-XXXXXX").string();
    // mkdtemp replaces the X's inside `staging` itself, so the string holds the real name from
    // here on. It creates the folder with mode 0700, hence the chmod. Staging beside the target
    // keeps the later rename within one filesystem.
    if (::mkdtemp(staging.data()) == nullptr) return folder_failure(std::error_code(errno, std::generic_category()));
    ::chmod(staging.c_str(), 0755);
    auto written = write_sequence_folder(staging, remaining_commits, current_tip, original_head, original_head_ref);
    if (written && ::rename(staging.c_str(), sequencer.c_str()) != 0)
        written = folder_failure(std::error_code(errno, std::generic_category()));
    // Covers a failed write as well as a failed rename. The removal's own error goes into `ec` and
    // is dropped, so the caller sees the first failure.
    if (!written) {
        fs::remove_all(staging, ec);
        return written;
    }
    // The rename changed the entries of the git directory, so that is the folder to sync.
    sync_folder(git_dir);
    return {};
}

// With no commits remaining it writes neither file and still succeeds; files already there are
// left as they are.
Result<void> write_pick_files(git_repository* repository,
                              std::span<const shared_contracts::CachedCommit> remaining_commits,
                              std::string_view merge_message) {
    const fs::path git_dir = git_repository_path(repository);
    if (!remaining_commits.empty()) {
        const std::string pick = remaining_commits.front().id.to_hex();
        if (auto r = write_whole(git_dir / "CHERRY_PICK_HEAD", pick + "\n", "Failed to write CHERRY_PICK_HEAD file"); !r)
            return r;
        write_ops_logger().debug("Wrote CHERRY_PICK_HEAD: {}", pick);
        // The message goes in exactly as given, with no newline added, unlike the id above.
        if (auto r = write_whole(git_dir / "MERGE_MSG", merge_message, "Failed to write MERGE_MSG file"); !r) return r;
        write_ops_logger().debug("Wrote commit message to MERGE_MSG");
    }
    write_ops_logger().info("Successfully wrote sequencer state to disk");
    return {};
}

// The sequence goes first, so if it fails no pick files are written. If the pick files fail, the
// sequencer folder stays on disk.
Result<void> write_sequencer_state(git_repository* repository,
                                   std::span<const shared_contracts::CachedCommit> remaining_commits,
                                   const shared_contracts::CachedCommit& current_tip,
                                   const shared_contracts::ObjectId& original_head, std::string_view original_head_ref,
                                   std::string_view merge_message) {
    if (auto r = write_sequence_files(repository, remaining_commits, current_tip, original_head, original_head_ref); !r)
        return r;
    return write_pick_files(repository, remaining_commits, merge_message);
}

}  // namespace git_logic::sequencer
