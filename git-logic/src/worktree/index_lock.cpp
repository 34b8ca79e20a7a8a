#include "git_logic/worktree/index_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include <git2/sys/index.h>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/index_as_read.hpp"
#include "git_logic/worktree/index_file_out.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

// The staged content is written under this name and then renamed over the lock file we hold:
// the lock path exists throughout, as git's lock does. (libgit2, which writes a version 4
// index, takes a lock of its own beside it.)
std::string staging_path(const std::string& index_path) { return index_path + ".stravel-new"; }

void remove_staging_files(const std::string& index_path) {
    const std::string path = staging_path(index_path);
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
}

// Every entry (conflict stages included), the resolve-undo data and the conflict names: a
// version 4 index goes to libgit2's writer this way.
int copy_index(git_index* to, git_index* from) {
    const std::size_t entries = git_index_entrycount(from);
    for (std::size_t i = 0; i < entries; ++i) {
        if (const int rc = git_index_add(to, git_index_get_byindex(from, i)); rc < 0) return rc;
    }
    const std::size_t reuc = git_index_reuc_entrycount(from);
    for (std::size_t i = 0; i < reuc; ++i) {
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

// The checksum that ends the index file at `path` (libgit2 writes SHA-1 indexes), if it has one.
std::optional<git_oid> checksum_on_disk(const char* path) {
    const shared_contracts::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    const int fd = file.get();
    std::optional<git_oid> checksum;
    struct stat st {};
    git_oid id{};
    constexpr off_t kHeader = 12;
    if (::fstat(fd, &st) == 0 && st.st_size >= kHeader + GIT_OID_RAWSZ &&
        ::pread(fd, id.id, GIT_OID_RAWSZ, st.st_size - GIT_OID_RAWSZ) == GIT_OID_RAWSZ)
        checksum = id;
    return checksum;
}

// The entries of an index as they were in memory: each entry with its path's place among all the
// paths, held in one piece (the entries' own path pointers go with the re-read).
struct KeptEntries {
    std::string paths;                  // every path, each ended by '\0'
    std::vector<std::size_t> path_at;   // where each entry's path starts in `paths`
    std::vector<git_index_entry> entries;
    std::size_t size() const { return entries.size(); }
};

// The entries of `index` when it still holds the file on disk as it was read (its checksum is
// the file's): their stat data, which a refresh in memory may have settled, are kept over the
// re-read. Nothing when the file changed meanwhile: then the index on disk is taken as it is.
KeptEntries refreshed_entries(git_index* index, const char* path) {
    KeptEntries kept;
    const git_oid* read = git_index_checksum(index);
    const auto disk = checksum_on_disk(path);
    if (read == nullptr || !disk || git_oid_is_zero(read) || !git_oid_equal(read, &*disk)) return kept;
    const std::size_t entries = git_index_entrycount(index);
    kept.entries.reserve(entries);
    kept.path_at.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        kept.path_at.push_back(kept.paths.size());
        kept.paths.append(e->path).push_back('\0');
        kept.entries.push_back(*e);
    }
    return kept;
}

// Puts the stat data of `kept` back on the entries of the re-read index that are the same
// entries (path, stage, object and mode); the index read from the same file has them in the
// same order.
void take_kept_stat_data(git_index* index, const KeptEntries& kept) {
    if (kept.size() != git_index_entrycount(index)) return;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto* e = const_cast<git_index_entry*>(git_index_get_byindex(index, i));
        const git_index_entry& k = kept.entries[i];
        if (std::strcmp(kept.paths.data() + kept.path_at[i], e->path) != 0 || k.flags != e->flags ||
            k.mode != e->mode || !git_oid_equal(&k.id, &e->id))
            continue;
        worktree::take_stat_data(*e, k);
    }
}

// Writes `index` at `path` through a copy that libgit2 writes: 0 or libgit2's error code.
std::expected<void, int> stage_through_libgit2(git_index* index, const std::string& path) {
    git_index* raw_out = nullptr;
    if (const int rc = git_index_open(&raw_out, path.c_str()); rc < 0) return std::unexpected(rc);
    repository::IndexHandle out(raw_out);
    if (const int rc = git_index_set_version(out.get(), git_index_version(index)); rc < 0) return std::unexpected(rc);
    if (const int rc = copy_index(out.get(), index); rc < 0) return std::unexpected(rc);
    if (const int rc = git_index_write(out.get()); rc < 0) return std::unexpected(rc);
    return {};
}

}  // namespace

IndexLock::IndexLock(git_index* index, std::string index_path)
    : index_(index), index_path_(std::move(index_path)), lock_path_(index_path_ + ".lock"),
      held_(true) {}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : index_(std::exchange(other.index_, nullptr)),
      index_path_(std::move(other.index_path_)), lock_path_(std::move(other.lock_path_)),
      held_(std::exchange(other.held_, false)), staged_(std::exchange(other.staged_, false)) {}

IndexLock::~IndexLock() {
    release();
    if (index_ != nullptr) git_index_free(index_);
}

Result<IndexLock> IndexLock::acquire(git_repository* repository) {
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::IndexHandle index(raw_index);
    const char* path = git_index_path(index.get());
    if (path == nullptr) return std::unexpected(BackendError::internal("The repository's index has no file"));
    const std::string lock_path = std::string(path) + ".lock";
    const shared_contracts::UniqueFd made(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!made) {
        const int err = errno;
        if (err == EEXIST)
            return std::unexpected(BackendError::lock_held(lock_path));
        return std::unexpected(
            BackendError::generic(fmt::format("Unable to create '{}': {}", lock_path, std::strerror(err))));
    }
    IndexLock lock(index.release(), path);
    // What the lock protects is the index on disk now, not what this handle read earlier; but
    // where that is still the file the handle read, the stat data a dirty check refreshed stay
    // (as git writes the entries its refresh settled). An index that holds the file's entries is
    // not read again unless the file's stamp moved (libgit2's unforced read, which also makes
    // later unforced reads see the locked file as read): the settled stat data go back on then.
    if (const auto settled = index_as_on_disk(lock.index_, lock.index_path_.c_str())) {
        if (const int rc = git_index_read(lock.index_, 0); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to read the index"));
        put_back_settled_stat_data(lock.index_, *settled);
        return lock;
    }
    const KeptEntries kept = refreshed_entries(lock.index_, lock.index_path_.c_str());
    if (const int rc = git_index_read(lock.index_, 1); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to read the index"));
    take_kept_stat_data(lock.index_, kept);
    return lock;
}

Result<void> IndexLock::stage(std::string_view cached_trees) {
    if (!held_) return std::unexpected(BackendError::internal("The index lock is not held"));
    const std::string staged = staging_path(index_path_);
    remove_staging_files(index_path_);
    auto fail = [&](int rc, std::string_view context) -> Result<void> {
        auto error = shared_contracts::git_error_with_context(rc, context);
        remove_staging_files(index_path_);
        return std::unexpected(std::move(error));
    };
    if (index_file_writable(index_)) {
        if (auto written = write_index_file(index_, staged, cached_trees); !written) {
            remove_staging_files(index_path_);
            return std::unexpected(BackendError::generic(
                fmt::format("Failed to write updated index to disk: {}", written.error().display())));
        }
    } else if (auto copied = stage_through_libgit2(index_, staged); !copied) {
        return fail(copied.error(), "Failed to write updated index to disk");
    }
    if (::rename(staged.c_str(), lock_path_.c_str()) != 0) {
        const int err = errno;
        remove_staging_files(index_path_);
        return std::unexpected(BackendError::generic(
            fmt::format("Failed to write updated index to disk: {}", std::strerror(err))));
    }
    staged_ = true;
    return {};
}

Result<void> IndexLock::install() {
    if (!held_ || !staged_) return std::unexpected(BackendError::internal("No staged index to install"));
    if (::rename(lock_path_.c_str(), index_path_.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(BackendError::generic(
            fmt::format("Failed to rename '{}' onto the index: {}", lock_path_, std::strerror(err))));
    }
    held_ = false;
    staged_ = false;
    return {};
}

void IndexLock::release() {
    if (!held_) return;
    ::unlink(lock_path_.c_str());
    held_ = false;
    staged_ = false;
    // Changes made in memory and never installed are dropped: read again unless the index in
    // memory is still the file, stat data and all (then only where the file's stamp moved).
    if (index_ == nullptr) return;
    const auto settled = index_as_on_disk(index_, index_path_.c_str());
    const int force = settled && settled->size() == 0 ? 0 : 1;
    if (git_index_read(index_, force) < 0) {
        write_ops_logger().warn("Could not re-read the index after releasing its lock: {}",
                                shared_contracts::git_error_to_string(-1));
        git_error_clear();
    }
}

BackendError index_not_installed(std::string_view landed, const BackendError& cause) {
    return BackendError::generic(fmt::format(
        "{}: the repository has been updated, but unable to write new_index file ({}). Check that disk is not full "
        "and quota is not exceeded, and then \"git restore --staged :/\" to recover.",
        landed, cause.display()));
}

}  // namespace git_logic::worktree
