#include "writer_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree::writer_entries {

using shared_contracts::BackendError;

BackendError io_failure(std::string_view what, std::string_view path, int err) {
    return shared_contracts::with_context(fmt::format("Failed to {} '{}'", what, path),
                                          std::error_code(err, std::generic_category()).message());
}

// A file's bytes into a new file `temporary` of the folder; never opens anything that was there.
// `made` is the stat data of the descriptor written. On a failure after the file was created, the
// file is removed again (it is the writer's own).
int create_file(int dir, const char* temporary, std::string_view bytes, std::uint32_t mode, struct stat& made) {
    const mode_t permissions = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    UniqueFd fd(::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!fd) return errno;
    int err = write_all(fd.get(), bytes);
    if (err == 0 && ::fstat(fd.get(), &made) != 0) err = errno;
    if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) ::unlinkat(dir, temporary, 0);
    return err;
}

// As create_file, with the bytes read from `stream` a chunk at a time; a stream that fails says
// why in `failure` (and the file is removed).
int create_streamed_file(int dir, const char* temporary, ContentStream& stream, std::uint32_t mode, struct stat& made,
                         std::string& failure) {
    const mode_t permissions = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    UniqueFd fd(::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!fd) return errno;
    std::string chunk(std::size_t{1} << 20, '\0');
    int err = 0;
    for (;;) {
        auto got = stream.read(chunk);
        if (!got) {
            failure = std::move(got.error());
            err = EIO;
            break;
        }
        if (*got == 0) break;
        if ((err = write_all(fd.get(), std::string_view(chunk.data(), *got))) != 0) break;
    }
    if (err == 0 && ::fstat(fd.get(), &made) != 0) err = errno;
    if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) ::unlinkat(dir, temporary, 0);
    return err;
}

// A link made under the new name `temporary`; `made` is its stat data.
int create_link(int dir, const char* temporary, const std::string& target, struct stat& made) {
    if (::symlinkat(target.c_str(), dir, temporary) != 0) return errno;
    if (::fstatat(dir, temporary, &made, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    const int err = errno;
    ::unlinkat(dir, temporary, 0);
    return err;
}

namespace {

// What stands at `leaf` before an exchange that keeps it aside: the identity of what is kept is
// taken before the names change, never from the kept name after, where anything may have been
// swapped in meanwhile. All zero when nothing stood there (what is found at the kept name then is
// never taken for what was kept).
struct stat kept_before(int dir, const char* leaf) {
    struct stat st {};
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) st = {};
    return st;
}

void kept_aside(int dir, const char* kept) {
    if (const auto& hook = worktree_writer_test_hooks().after_keeping_exchange) hook(dir, kept);
}

}  // namespace

// Puts the new `temporary` at `leaf`. Over a file or link (`occupied`) the two names are
// exchanged and the temporary name, which then holds the old entry, is removed: the name is never
// missing (a kill leaves the old file or the new one), and ext4 does not write the new file's data
// out first as it does for a rename over a file (a disk wait per file). A rename over it where the
// file system cannot exchange names. With `aside` (a fresh name of the folder), the old entry is
// kept instead, `*aside` names where (the temporary name, or `aside` itself) and `*kept` what it
// is (as it stood at `leaf` before the names changed). 0 or an errno.
int replace_name(int dir, const char* temporary, const char* leaf, bool occupied, std::string* aside,
                 struct stat* kept) {
    if (occupied) {
        struct stat before {};
        if (aside != nullptr) before = kept_before(dir, leaf);
        if (::renameat2(dir, temporary, dir, leaf, RENAME_EXCHANGE) == 0) {
            if (aside == nullptr) {
                ::unlinkat(dir, temporary, 0);  // a folder swapped in meanwhile is someone's: it stays
            } else {
                kept_aside(dir, temporary);
                *aside = temporary;
                *kept = before;
            }
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return errno;
        if (aside != nullptr) {
            const struct stat again = kept_before(dir, leaf);
            if (::renameat2(dir, leaf, dir, aside->c_str(), RENAME_NOREPLACE) != 0) {
                if (errno != ENOENT) return errno;
                aside->clear();  // gone meanwhile: nothing to keep
            } else {
                kept_aside(dir, aside->c_str());
                *kept = again;
            }
        }
    } else if (aside != nullptr) {
        aside->clear();
    }
    if (::renameat(dir, temporary, dir, leaf) == 0) return 0;
    const int err = errno;
    // The new file did not take the name (its temporary went meanwhile, say): what was moved
    // aside for it takes its name again, as long as it is what was moved and the name is free.
    if (occupied && aside != nullptr && !aside->empty() && is_entry(dir, aside->c_str(), kept->st_dev, kept->st_ino) &&
        ::renameat2(dir, aside->c_str(), dir, leaf, RENAME_NOREPLACE) == 0)
        aside->clear();
    return err;
}

// Puts the new `temporary` at `leaf` where the plan expects a file or link there, or nothing:
// without asking first what stands there (unless it is kept: what it is, is taken before the
// exchange). The names are exchanged and the old entry, now at the temporary name, removed (or
// kept there when `kept` is given); a name found empty takes the temporary with a rename that
// never replaces (`*aside` then cleared). A folder found there is exchanged back. 0 when the
// temporary holds the name, EAGAIN when make_room and replace_name must take over (a folder
// there, an entry made meanwhile, a file system that cannot exchange names), else an errno.
// Not a plain rename over the old file: ext4 (auto_da_alloc) flushes a file renamed over
// another to disk at once, which makes a switch of many files several times slower.
int replace_expected_file(int dir, const char* temporary, const char* leaf, std::string* aside,
                          struct stat* kept) {
    struct stat before {};
    if (aside != nullptr) before = kept_before(dir, leaf);
    if (S_ISDIR(before.st_mode)) return EAGAIN;
    if (::renameat2(dir, temporary, dir, leaf, RENAME_EXCHANGE) == 0) {
        if (aside != nullptr) {
            kept_aside(dir, temporary);
            // Only a folder swapped in since the look is given back its name; whatever else stands
            // at the kept name now is not what was kept unless it is `before`.
            struct stat now {};
            if (::fstatat(dir, temporary, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(now.st_mode)) {
                *aside = temporary;
                *kept = before;
                return 0;
            }
            return ::renameat2(dir, temporary, dir, leaf, RENAME_EXCHANGE) == 0 ? EAGAIN : 0;
        }
        if (::unlinkat(dir, temporary, 0) == 0 || errno != EISDIR) return 0;
        // A folder goes only the way make_room allows; if it cannot be swapped back, it stays
        // at the temporary name, as one swapped in after make_room looked.
        return ::renameat2(dir, temporary, dir, leaf, RENAME_EXCHANGE) == 0 ? EAGAIN : 0;
    }
    if (errno == EINVAL || errno == ENOSYS) return EAGAIN;
    if (errno != ENOENT) return errno;
    if (::renameat2(dir, temporary, dir, leaf, RENAME_NOREPLACE) == 0) {
        if (aside != nullptr) aside->clear();
        return 0;
    }
    return errno == EEXIST ? EAGAIN : errno;
}

// The name must hold what was written: a temporary replaced before its rename (by a hard link to
// another file, say) put someone else's file there, which the index must not record. `made`
// takes the rename's change time (a rename updates it).
bool holds_what_was_made(int dir, const char* leaf, struct stat& made) {
    struct stat st {};
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != made.st_dev || st.st_ino != made.st_ino)
        return false;
    made.st_ctim = st.st_ctim;
    return true;
}

bool stands_at(int holder, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::fstatat(holder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

BackendError moved_folder_error(std::string_view folder) {
    return BackendError::generic(fmt::format(
        "The write was interrupted: the folder '{}' was moved or replaced while files were written in it, so "
        "they are not in the working tree",
        folder));
}

bool is_entry(int dir, const char* name, dev_t dev, ino_t ino) {
    struct stat st {};
    return ino != 0 && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

std::string beside(std::string_view path, std::string_view name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(name);
    return fmt::format("{}/{}", path.substr(0, slash), name);
}

}  // namespace git_logic::worktree::writer_entries
