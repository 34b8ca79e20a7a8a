/*
 * Guards a change to a repository's index with a lock file beside it, named after the index plus
 * ".lock". The calls run in a fixed order: acquire() creates the lock file and re-reads the index,
 * the caller edits that index in memory, stage() puts the new content into the lock file, and
 * install() renames the lock file over the index. Two flags carry the state between them: held_
 * says the lock file is ours to remove, staged_ that it holds a complete index. Destroying the
 * object before install() removes the lock file and drops the edits.
 */
#include "git_logic/write_ops/index_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <git2/sys/index.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

// libgit2 writes an index only through a path of its own and a lock beside it, so the staged
// content is written under this name and then renamed over the lock file we hold: the lock
// path exists throughout, as git's lock does.
std::string staging_path(const std::string& index_path) { return index_path + ".stravel-new"; }

// Clears both names a staging write can leave behind: for ".git/index" these are
// ".git/index.stravel-new" and ".git/index.stravel-new.lock". Results are ignored, since the files
// are usually absent.
void remove_staging_files(const std::string& index_path) {
    const std::string path = staging_path(index_path);
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
}

// Every entry (conflict stages included), the resolve-undo data and the conflict names.
int copy_index(git_index* to, git_index* from) {
    // The target is expected to be empty, as nothing is cleared here. The first failing call ends
    // the copy and leaves the target partly filled, so the caller must discard it.
    const std::size_t entries = git_index_entrycount(from);
    for (std::size_t i = 0; i < entries; ++i) {
        if (const int rc = git_index_add(to, git_index_get_byindex(from, i)); rc < 0) return rc;
    }
    const std::size_t reuc = git_index_reuc_entrycount(from);
    for (std::size_t i = 0; i < reuc; ++i) {
        // The three slots of mode and oid are the ancestor, our and their side, in that order.
        const git_index_reuc_entry* e = git_index_reuc_get_byindex(from, i);
        if (const int rc = git_index_reuc_add(to, e->path, e->mode[0], &e->oid[0], e->mode[1], &e->oid[1], e->mode[2],
                                              &e->oid[2]);
            rc < 0)
            return rc;
    }
    const std::size_t names = git_index_name_entrycount(from);
    for (std::size_t i = 0; i < names; ++i) {
        const git_index_name_entry* e = git_index_name_get_byindex(from, i);
        if (const int rc = git_index_name_add(to, e->ancestor, e->ours, e->theirs); rc < 0) return rc;
    }
    return 0;
}

}  // namespace

// Takes over the caller's reference to the index and assumes the lock file already exists.
// lock_path_ is built from index_path_, so index_path_ must be declared before it in the class.
IndexLock::IndexLock(git_index* index, std::string index_path)
    : index_(index), index_path_(std::move(index_path)), lock_path_(index_path_ + ".lock"),
      held_(true) {}

// The source loses held_ and its index pointer, so its destructor neither unlinks the lock file
// nor frees the index that now belong to the new object.
IndexLock::IndexLock(IndexLock&& other) noexcept
    : index_(std::exchange(other.index_, nullptr)),
      index_path_(std::move(other.index_path_)), lock_path_(std::move(other.lock_path_)),
      held_(std::exchange(other.held_, false)), staged_(std::exchange(other.staged_, false)) {}

// release() may re-read the index, so the handle is freed only after it.
IndexLock::~IndexLock() {
    release();
    if (index_ != nullptr) git_index_free(index_);
}

Result<IndexLock> IndexLock::acquire(git_repository* repository) {
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    read_ops::IndexHandle index(raw_index);
    const char* path = git_index_path(index.get());
    if (path == nullptr) return std::unexpected(BackendError::internal("The repository's index has no file"));
    const std::string lock_path = std::string(path) + ".lock";
    // O_EXCL makes creation and the existence test one atomic step: of two processes trying at
    // once, one gets the file and the other EEXIST.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST)
            return std::unexpected(BackendError::generic(fmt::format("Unable to create '{}': File exists.", lock_path)));
        return std::unexpected(
            BackendError::generic(fmt::format("Unable to create '{}': {}", lock_path, std::strerror(err))));
    }
    ::close(fd);
    // The object owns the lock file from here on, so a failed read below removes it again through
    // the destructor.
    IndexLock lock(index.release(), path);
    // What the lock protects is the index on disk now, not what this handle read earlier.
    if (const int rc = git_index_read(lock.index_, 1); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to read the index"));
    return lock;
}

// May fail at any step without touching the real index. The lock stays held then, and the staging
// files are removed.
Result<void> IndexLock::stage() {
    if (!held_) return std::unexpected(BackendError::internal("The index lock is not held"));
    const std::string staged = staging_path(index_path_);
    // Leftovers of an interrupted run go first, so that the index opened below starts empty and
    // copy_index() adds to nothing old.
    remove_staging_files(index_path_);
    auto fail = [&](int rc, std::string_view context) -> Result<void> {
        // The error text is taken before the cleanup, which could otherwise disturb it.
        auto error = shared_contracts::git_error_with_context(rc, context);
        remove_staging_files(index_path_);
        return std::unexpected(std::move(error));
    };
    git_index* raw_out = nullptr;
    if (const int rc = git_index_open(&raw_out, staged.c_str()); rc < 0)
        return fail(rc, "Failed to write updated index to disk");
    read_ops::IndexHandle out(raw_out);
    if (const int rc = git_index_set_version(out.get(), git_index_version(index_)); rc < 0)
        return fail(rc, "Failed to write updated index to disk");
    if (const int rc = copy_index(out.get(), index_); rc < 0) return fail(rc, "Failed to write updated index to disk");
    if (const int rc = git_index_write(out.get()); rc < 0) return fail(rc, "Failed to write updated index to disk");
    // Replaces the empty lock file with the full index in one step, so the lock path never goes
    // missing.
    if (::rename(staged.c_str(), lock_path_.c_str()) != 0) {
        const int err = errno;
        remove_staging_files(index_path_);
        return std::unexpected(BackendError::generic(
            fmt::format("Failed to write updated index to disk: {}", std::strerror(err))));
    }
    staged_ = true;
    return {};
}

// Needs a successful stage() first; without it the empty lock file would replace the index. If the
// rename fails, both flags stay set and the destructor still removes the lock file.
Result<void> IndexLock::install() {
    if (!held_ || !staged_) return std::unexpected(BackendError::internal("No staged index to install"));
    if (::rename(lock_path_.c_str(), index_path_.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(BackendError::generic(
            fmt::format("Failed to rename '{}' onto the index: {}", lock_path_, std::strerror(err))));
    }
    // The lock file has become the index, so release() must find nothing left to unlink.
    held_ = false;
    staged_ = false;
    return {};
}

// Does nothing once install() has succeeded or the object was moved from.
void IndexLock::release() {
    if (!held_) return;
    ::unlink(lock_path_.c_str());
    held_ = false;
    staged_ = false;
    // Changes made in memory and never installed are dropped.
    if (index_ != nullptr && git_index_read(index_, 1) < 0) {
        write_ops_logger().warn("Could not re-read the index after releasing its lock: {}",
                                shared_contracts::git_error_to_string(-1));
        git_error_clear();
    }
}

// For a caller whose other changes have already landed when the index write fails; `landed` opens
// the message and `cause` goes in the brackets.
BackendError index_not_installed(std::string_view landed, const BackendError& cause) {
    return BackendError::generic(fmt::format(
        "{}: the repository has been updated, but unable to write new_index file ({}). Check that disk is not full "
        "and quota is not exceeded, and then \"git restore --staged :/\" to recover.",
        landed, cause.display()));
}

}  // namespace git_logic::write_ops
