/*
 * Writes the files under the git directory that describe a cherry-pick in progress, so that it can
 * be continued or aborted later. write_sequencer_state() first has write_sequence_files() fill the
 * sequencer folder, then write_pick_files() record the commit being picked and its message. Each
 * file goes through write_whole(), which replaces it atomically and turns an errno into an error
 * with context. The first failure stops the run, and the files written before it stay in place.
 * Callers can also run the two halves separately.
 */
#include "git_logic/write_ops/sequencer_state.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::Result;
namespace fs = std::filesystem;

namespace {

// Without a newline the whole text is returned; "Fix parser\n\nDetails" gives "Fix parser".
std::string_view first_line(std::string_view text) {
    const auto nl = text.find('\n');
    return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Writes the bytes whole into a temporary file of a unique name beside `file`, forces them to
// disk and renames it onto `file`: a reader (git, our abort, the same file written by another
// thread) sees the old file or the whole new one, never a part. An errno on failure, with the
// temporary file removed.
int replace_file_atomically(const fs::path& file, std::string_view bytes) {
    // The temporary file sits in the same folder because rename() is atomic only within one file
    // system. mkostemp() replaces the six X characters in place, so `temporary` holds the real
    // name afterwards.
    std::string temporary = file.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    // write() may take fewer bytes than asked: with 10 bytes and a first call returning 4, `done`
    // becomes 4 and the next call sends the other 6. EINTR leaves `done` unchanged and the same
    // part is tried again. Empty input skips the loop and yields an empty file.
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    // mkostemp() creates the file readable by its owner alone; this gives it the mode of an
    // ordinary file.
    if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
    // The content must be on disk before the rename, or a crash could leave the final name
    // pointing at incomplete data.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on every path, but a close error counts only when no earlier step
    // failed, so the first cause is the one reported.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself reaches the disk with its folder.
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// Writes the file whole and atomically; the two contexts name a failure to create the file and
// a failure to write it.
Result<void> write_whole(const fs::path& file, std::string_view bytes, std::string_view context,
                         std::string_view create_context = {}) {
    if (const int err = replace_file_atomically(file, bytes); err != 0) {
        const std::error_code ec(err, std::generic_category());
        // These codes mean that the path could not be reached or created, so `create_context` is
        // used when given. Others, such as ENOSPC, count as failed writes and use `context`.
        const bool not_created = err == EACCES || err == ENOENT || err == EROFS || err == ENOTDIR;
        return std::unexpected(shared_contracts::with_context(
            not_created && !create_context.empty() ? create_context : context, shared_contracts::io_error_text(ec)));
    }
    return {};
}

}  // namespace

// One "pick <hex id> <title>" line per commit, in the order given. Only the first line of a title
// is used, since a line break inside it would start a bogus entry in the list. No commits give an
// empty text.
std::string sequencer_todo_text(std::span<const shared_contracts::CachedCommit> remaining_commits) {
    std::string text;
    for (const auto& commit : remaining_commits)
        text.append(fmt::format("pick {} {}\n", commit.id.to_hex(), first_line(commit.title)));
    return text;
}

Result<void> write_sequence_files(git_repository* repository,
                                  std::span<const shared_contracts::CachedCommit> remaining_commits,
                                  const shared_contracts::CachedCommit& current_tip,
                                  const shared_contracts::ObjectId& original_head, std::string_view original_head_ref) {
    const fs::path git_dir = git_repository_path(repository);
    const fs::path sequencer = git_dir / "sequencer";
    std::error_code ec;
    // An existing folder is no error here, so the state can be rewritten as the sequence moves on.
    fs::create_directories(sequencer, ec);
    if (ec)
        return std::unexpected(shared_contracts::with_context("Failed to create .git/sequencer directory",
                                                              shared_contracts::io_error_text(ec)));
    write_ops_logger().info("Writing sequencer state for {} operation with {} remaining commits", "CherryPick",
                            remaining_commits.size());

    // "head" holds the commit from before the whole sequence, while "abort-safety" below holds the
    // tip as it stands now; the two differ once a pick has been committed.
    const std::string head = original_head.to_hex();
    if (auto r = write_whole(sequencer / "head", head + "\n", "Failed to write .git/sequencer/head file"); !r) return r;
    write_ops_logger().debug("Wrote sequencer/head: {}", head);

    const std::string safety = current_tip.id.to_hex();
    if (auto r = write_whole(sequencer / "abort-safety", safety + "\n", "Failed to write .git/sequencer/abort-safety file");
        !r)
        return r;
    write_ops_logger().debug("Wrote sequencer/abort-safety: {}", safety);

    if (auto r = write_whole(sequencer / "opts", kSequencerOpts, "Failed to write .git/sequencer/opts file"); !r) return r;
    write_ops_logger().debug("Wrote sequencer/opts file");

    // The ref name is written as given; an empty one leaves a file with just a newline.
    if (auto r = write_whole(sequencer / "original-head-ref", std::string(original_head_ref) + "\n",
                             "Failed to write .git/sequencer/original-head-ref file");
        !r)
        return r;
    write_ops_logger().debug("Wrote sequencer/original-head-ref: {}", original_head_ref);
    // The list last: with head and abort-safety in place, a sequence stopped at any point
    // before it is one that both aborts undo.
    if (auto r = write_whole(sequencer / "todo", sequencer_todo_text(remaining_commits),
                             "Failed to write to .git/sequencer/todo file", "Failed to create .git/sequencer/todo file");
        !r)
        return r;
    write_ops_logger().debug("Wrote {} commits to sequencer/todo", remaining_commits.size());

    return {};
}

// The first remaining commit is taken as the one being picked, so the caller must not have dropped
// it from the list yet. With an empty list neither file is written, files already there are left
// alone, and the call succeeds.
Result<void> write_pick_files(git_repository* repository,
                              std::span<const shared_contracts::CachedCommit> remaining_commits,
                              std::string_view merge_message) {
    const fs::path git_dir = git_repository_path(repository);
    if (!remaining_commits.empty()) {
        const std::string pick = remaining_commits.front().id.to_hex();
        if (auto r = write_whole(git_dir / "CHERRY_PICK_HEAD", pick + "\n", "Failed to write CHERRY_PICK_HEAD file"); !r)
            return r;
        write_ops_logger().debug("Wrote CHERRY_PICK_HEAD: {}", pick);
        // The message goes in unchanged, with no newline added, unlike the id above.
        if (auto r = write_whole(git_dir / "MERGE_MSG", merge_message, "Failed to write MERGE_MSG file"); !r) return r;
        write_ops_logger().debug("Wrote commit message to MERGE_MSG");
    }
    write_ops_logger().info("Successfully wrote sequencer state to disk");
    return {};
}

Result<void> write_sequencer_state(git_repository* repository,
                                   std::span<const shared_contracts::CachedCommit> remaining_commits,
                                   const shared_contracts::CachedCommit& current_tip,
                                   const shared_contracts::ObjectId& original_head, std::string_view original_head_ref,
                                   std::string_view merge_message) {
    // The pick files come second, so CHERRY_PICK_HEAD is written only once the sequencer folder is
    // complete.
    if (auto r = write_sequence_files(repository, remaining_commits, current_tip, original_head, original_head_ref); !r)
        return r;
    return write_pick_files(repository, remaining_commits, merge_message);
}

}  // namespace git_logic::write_ops
