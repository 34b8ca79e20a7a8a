/*
 * Changes a working tree by walking from an open root descriptor to a path's folder and acting
 * there on the leaf name. parent_of does that walk and keeps the opened folders in chain_, so
 * neighbouring paths share them. The write methods work out the final bytes with content_, then
 * put builds the entry under a temporary name and renames it into place. Finished paths collect in
 * done_, and the targets of replaced links in replaced_. Attributes come from the index read at
 * construction until take_attributes_from changes the source, so that call must precede the writes
 * it should govern.
 */
#include "git_logic/write_ops/worktree_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/nested_repository.hpp"
#include "git_logic/write_ops/tree_from_intents_workdir.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

BackendError io_failure(std::string_view what, std::string_view path, int err) {
    return shared_contracts::with_context(fmt::format("Failed to {} '{}'", what, path),
                                          std::error_code(err, std::generic_category()).message());
}

// Returns 0 or an errno. write may take fewer bytes than asked: if 4 of 10 are taken, the next
// round offers the other 6. A call interrupted by a signal is repeated.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A file's bytes into a new file `temporary` of the folder; never opens anything that was there.
int create_file(int dir, const char* temporary, std::string_view bytes, std::uint32_t mode) {
    // These are upper limits that the umask narrows: with 022, 0777 becomes 0755 and 0666 becomes
    // 0644.
    const mode_t permissions = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    // O_EXCL makes a name already in use fail with EEXIST, which put answers with another name.
    const int fd = ::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0) return errno;
    int err = write_all(fd, bytes);
    // close can report a write error that came late, so it counts as a failure, but it does not
    // hide an earlier one.
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// The attributes of the index as it is now: what a write takes when it is given no tree.
worktree::CheckoutContent content_of_index(git_repository* repository) {
    git_index* index = nullptr;
    if (git_repository_index(&index, repository) < 0) git_error_clear();
    // If the index could not be opened, the pointer is still null and of_index is given null.
    const read_ops::IndexHandle owned(index);
    return worktree::CheckoutContent::of_index(repository, index);
}

}  // namespace

WorktreeWriter::WorktreeWriter(git_repository* repository, read_ops::UniqueFd root,
                               read_ops::MayRemoveFile may_remove_file, bool symlinks)
    : repository_(repository), root_(std::move(root)), may_remove_file_(std::move(may_remove_file)),
      symlinks_(symlinks), content_(content_of_index(repository)), pid_(::getpid()) {}

// Affects later writes only; files already written are not converted again.
void WorktreeWriter::take_attributes_from(const git_tree* tree) {
    content_ = worktree::CheckoutContent::of_tree(repository_, tree);
}

void WorktreeWriter::take_attributes_from(git_index* index) {
    content_ = worktree::CheckoutContent::of_index(repository_, index);
}

Result<WorktreeWriter> WorktreeWriter::open(git_repository* repository, read_ops::MayRemoveFile may_remove_file) {
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    return WorktreeWriter(repository, std::move(*root), std::move(may_remove_file),
                          config_flag(repository, "core.symlinks", true));
}

// The counter moves on with each call, so a retry gets a new name: for process 42 the endings are
// 42-0, 42-1 and so on. The process id keeps two running processes apart.
std::string WorktreeWriter::temporary_name() {
    return fmt::format("{}{}-{}", kWriterTemporaryPrefix, pid_, counter_++);
}

// Has three outcomes: a Parent, an empty optional when a leading folder is missing or lies beyond
// a link, or an error. Parent.dir is borrowed from root_ or chain_ and must not be closed by the
// caller; it holds only until chain_ changes, which the next call may do.
Result<std::optional<WorktreeWriter::Parent>> WorktreeWriter::parent_of(std::string_view path, Reach reach) {
    if (!read_ops::is_removable_path(path)) return std::unexpected(BackendError::generic(fmt::format("Invalid path '{}'", path)));
    const auto components = read_ops::path_components(path);
    // The last component is the leaf and is not opened: "a/b/c" has two folders.
    const std::size_t folders = components.size() - 1;
    // The folders shared with the path before stay open.
    std::size_t kept = 0;
    while (kept < chain_.size() && kept < folders && chain_[kept].name == components[kept]) ++kept;
    // After "a/b/x", the path "a/c/y" keeps a, closes b and opens c inside a. Cutting the chain
    // first matters because each new folder is opened relative to the last one kept.
    chain_.resize(kept);
    for (std::size_t i = kept; i < folders; ++i) {
        const int dir = i == 0 ? root_.get() : chain_[i - 1].fd.get();
        const std::string name(components[i]);
        // The path up to and including this folder, for messages and index lookups: for "a/b/c"
        // and i = 1 it is "a/b". This relies on the components being views into path itself.
        const std::string_view leading(path.data(), static_cast<std::size_t>(components[i].end() - path.data()));
        // The reach decides what happens at a link among the leading folders: Create asks for a
        // folder in its place, Existing refuses to go through it.
        auto entered = read_ops::enter_leading_folder(
            dir, name, leading, reach == Reach::Create ? read_ops::LeadingLinks::ReplaceWithFolder : read_ops::LeadingLinks::Refuse,
            may_remove_file_, &replaced_);
        if (!entered) {
            switch (entered.error()) {
                case read_ops::LeadingStop::Missing:
                case read_ops::LeadingStop::BeyondLink: return std::optional<Parent>{};
                case read_ops::LeadingStop::FileInTheWay:
                    return std::unexpected(BackendError::generic(fmt::format(
                        "Cannot write '{}': '{}' is a file where its folder should be, and it would be lost. Move or "
                        "remove it first.",
                        path, leading)));
                // errno may be 0 at this point, and a message built from it would speak of
                // success, so EIO stands in.
                default: return std::unexpected(io_failure("write", path, errno != 0 ? errno : EIO));
            }
        }
        // The folder is entered already, so what it holds is what is looked at.
        if (read_ops::is_nested_repository(entered->get(), ".") && !tracks_files_below(leading)) {
            chain_.clear();
            stopped_at_nested_repository_ = true;
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot write '{}': '{}' is a nested repository, and nothing is written inside it.", path, leading)));
        }
        chain_.push_back(Folder{name, std::move(*entered)});
    }
    return std::optional<Parent>(Parent{folders == 0 ? root_.get() : chain_.back().fd.get(),
                                        std::string(components.back())});
}

// An index that cannot be opened counts as tracking nothing, so parent_of then refuses the nested
// repository.
bool WorktreeWriter::tracks_files_below(std::string_view folder) const {
    git_index* index = nullptr;
    if (git_repository_index(&index, repository_) < 0) {
        git_error_clear();
        return false;
    }
    const read_ops::IndexHandle owned(index);
    return read_ops::index_tracks_files_below(index, folder);
}

bool WorktreeWriter::inside_nested_repository(std::string_view path) {
    // parent_of sets this flag but does not reset it, so a stop from an earlier path would
    // otherwise be reported for this one. Errors of another kind give false.
    stopped_at_nested_repository_ = false;
    return !parent_of(path, Reach::Existing) && stopped_at_nested_repository_;
}

// Clears the name for a rename: a folder there goes with what it holds (what the plan allowed:
// tracked files and ignored ones), unless a nested repository is inside. 0 or an errno.
int WorktreeWriter::make_room(int dir, const std::string& leaf, std::string_view path) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) {
        // The target has to be read before the unlink below, after which it is gone.
        if (auto target = read_ops::read_link_at(dir, leaf.c_str())) replaced_.push_back({std::string(path), std::move(*target)});
    }
    // A file or link goes first, as git unlinks it: the rename then lands on a free name (a rename
    // over a file makes ext4 flush the new file's data first, one disk wait per file). Whatever
    // appears there meanwhile is replaced by the rename all the same.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    // Removing it as an empty folder comes first; the checks below are for a folder that could not
    // be removed this way.
    if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (read_ops::is_nested_repository(dir, leaf.c_str())) return ENOTEMPTY;
    if (const int err = read_ops::remove_entry_at(dir, leaf.c_str()); err != 0) return err;
    // remove_entry_at may return 0 and still leave something, so the name is looked at again
    // before the rename relies on it.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ENOTEMPTY;  // something was kept
    return 0;
}

// make receives the folder and a temporary name, creates the entry there and returns 0 or an
// errno. It may be called several times, so it must be repeatable. Because the rename comes last,
// the final name does not show half-written content. The returned stat describes the entry now at
// the path.
Result<struct stat> WorktreeWriter::put(std::string_view path, std::uint32_t mode,
                                        const std::function<int(int dir, const char* temporary)>& make) {
    auto parent = parent_of(path, Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    const int dir = (*parent)->dir;
    const std::string& leaf = (*parent)->leaf;
    struct stat st {};
    if (mode == GIT_FILEMODE_COMMIT) {
        // A submodule: its folder, never entered. A file or link at its name goes first.
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            if (const int err = make_room(dir, leaf, path); err != 0) return std::unexpected(io_failure("write", path, err));
        }
        // EEXIST is accepted, so a submodule folder that is already there keeps its content.
        if (::mkdirat(dir, leaf.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_failure("write", path, errno));
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_failure("write", path, errno));
        done_.emplace_back(path);
        return st;
    }
    std::string temporary = temporary_name();
    int err = make(dir, temporary.c_str());
    // Only a name collision is retried, with up to 100 further names; any other error ends the
    // loop at once.
    for (int attempt = 0; err == EEXIST && attempt < 100; ++attempt) {
        temporary = temporary_name();
        err = make(dir, temporary.c_str());
    }
    if (err != 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(io_failure("write", path, err));
    }
    // Room is made only once the new content is complete, so a failure while writing, such as a
    // full disk, leaves the old entry where it was.
    err = make_room(dir, leaf, path);
    if (err == 0 && ::renameat(dir, temporary.c_str(), dir, leaf.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(io_failure("write", path, err));
    }
    done_.emplace_back(path);
    // The file is in place by now, so a failing stat is not reported as a failed write; the caller
    // gets a zeroed stat instead.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) st = {};
    return st;
}

Result<struct stat> WorktreeWriter::write_bytes(std::string_view path, std::string_view bytes, std::uint32_t mode) {
    // Where links are not supported the target text goes into an ordinary file, through the last
    // line of this method.
    if (mode == GIT_FILEMODE_LINK && symlinks_) {
        // symlinkat needs a terminated string, and bytes may not be one.
        const std::string target(bytes);
        return put(path, mode, [&](int dir, const char* temporary) {
            return ::symlinkat(target.c_str(), dir, temporary) == 0 ? 0 : errno;
        });
    }
    return put(path, mode, [&](int dir, const char* temporary) { return create_file(dir, temporary, bytes, mode); });
}

Result<struct stat> WorktreeWriter::write_object(std::string_view path, const git_oid& id, std::uint32_t mode) {
    // put returns from its submodule branch before it would call make, so an empty function is
    // enough. No blob is looked up, since the id names a commit of the other repository.
    if (mode == GIT_FILEMODE_COMMIT) return put(path, mode, {});
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repository_, &id); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", path)));
    const read_ops::BlobHandle blob(raw);
    // This view points into the blob, which therefore has to live until write_bytes has returned.
    const std::string_view stored(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                  static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    // A link's target is written as stored, without line ending or filter conversion.
    if (mode == GIT_FILEMODE_LINK) return write_bytes(path, stored, mode);
    auto content = content_.content(path, blob.get());
    if (!content) return std::unexpected(std::move(content.error()));
    // An empty optional means there is no converted content, and the stored bytes are used.
    return write_bytes(path, *content ? std::string_view(**content) : stored, mode);
}

// For bytes that come from the caller instead of a blob: they pass through after_line_endings, not
// through the full content conversion of write_object.
Result<struct stat> WorktreeWriter::write_composed(std::string_view path, std::string_view bytes, std::uint32_t mode) {
    auto content = content_.after_line_endings(path, bytes);
    if (!content) return std::unexpected(std::move(content.error()));
    return write_bytes(path, *content ? std::string_view(**content) : bytes, mode);
}

// Makes the folders above the last component, not the last one itself: "a/b/c" yields a and a/b.
Result<void> WorktreeWriter::make_folders(std::string_view path) {
    auto parent = parent_of(path, Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    return {};
}

Result<void> WorktreeWriter::remove_file(std::string_view path) {
    auto parent = parent_of(path, Reach::Existing);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // With a leading folder missing or a link in the way there is nothing of this path to remove,
    // which counts as success.
    if (!*parent) return {};
    const int dir = (*parent)->dir;
    const std::string& leaf = (*parent)->leaf;
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(io_failure("remove", path, errno));
    }
    // A folder that still holds something is left alone without an error, yet the path is entered
    // in done_ all the same.
    if (S_ISDIR(st.st_mode)) {
        // A submodule's folder, or one a removed gitlink left: only when empty.
        if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return std::unexpected(io_failure("remove", path, errno));
    } else if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(io_failure("remove", path, errno));
    }
    done_.emplace_back(path);
    // The folders it leaves empty, deepest first; the first one that is not empty ends it.
    while (!chain_.empty()) {
        const std::string name = chain_.back().name;
        chain_.pop_back();
        const int holder = chain_.empty() ? root_.get() : chain_.back().fd.get();
        if (::unlinkat(holder, name.c_str(), AT_REMOVEDIR) != 0) {
            chain_.clear();
            break;
        }
    }
    return {};
}

// Unlike remove_file, this takes a folder together with its content and leaves the emptied parents
// in place. parent_of has cut chain_ to the folders above the leaf, so no descriptor to the
// removed folder stays behind in it.
Result<void> WorktreeWriter::remove_all(std::string_view path) {
    auto parent = parent_of(path, Reach::Existing);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return {};
    if (const int err = read_ops::remove_entry_at((*parent)->dir, (*parent)->leaf.c_str()); err != 0)
        return std::unexpected(io_failure("remove", path, err));
    done_.emplace_back(path);
    return {};
}

// The entry keeps the path pointer without copying, so the string must outlive it. The stat fields
// let git see later that the file is unchanged without reading it; a submodule entry leaves them
// zero.
git_index_entry written_index_entry(const char* path, const git_oid& id, std::uint32_t mode, const struct stat& st) {
    git_index_entry entry{};
    entry.path = path;
    entry.id = id;
    entry.mode = mode;
    if (mode == GIT_FILEMODE_COMMIT) return entry;
    entry.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
    entry.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
    entry.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    entry.dev = static_cast<uint32_t>(st.st_dev);
    entry.ino = static_cast<uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    // The index has 32 bits for the size, so larger values wrap: 5 GiB is stored as 1 GiB.
    entry.file_size = static_cast<uint32_t>(st.st_size);
    return entry;
}

// Adds to an error what had already been changed before it, and the advice in mend. With nothing
// done the cause is returned as it is. Seven paths give five names and "and 2 more"; exactly five
// give no such ending.
BackendError failed_after_writing(const BackendError& cause, const std::vector<std::string>& done,
                                  std::string_view mend) {
    if (done.empty()) return cause;
    std::string names;
    const std::size_t shown = std::min<std::size_t>(done.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) names += fmt::format("{}'{}'", i == 0 ? "" : ", ", done[i]);
    if (done.size() > shown) names += fmt::format(" and {} more", done.size() - shown);
    return BackendError::generic(fmt::format("{}. Already written in the working tree: {}. {}", cause.display(), names, mend));
}

}  // namespace git_logic::write_ops
