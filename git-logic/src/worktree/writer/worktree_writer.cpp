#include "git_logic/worktree/writer/worktree_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "folder_removal.hpp"
#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/blob_stream.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "writer_thread_pool.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

BackendError io_failure(std::string_view what, std::string_view path, int err) {
    return shared_contracts::with_context(fmt::format("Failed to {} '{}'", what, path),
                                          std::error_code(err, std::generic_category()).message());
}

// A file's bytes into a new file `temporary` of the folder; never opens anything that was there.
// `made` is the stat data of the descriptor written. On a failure after the file was created, the
// file is removed again (it is the writer's own).
int create_file(int dir, const char* temporary, std::string_view bytes, std::uint32_t mode, struct stat& made) {
    const mode_t permissions = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    const int fd = ::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0) return errno;
    int err = write_all(fd, bytes);
    if (err == 0 && ::fstat(fd, &made) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlinkat(dir, temporary, 0);
    return err;
}

// As create_file, with the bytes read from `stream` a chunk at a time; a stream that fails says
// why in `failure` (and the file is removed).
int create_streamed_file(int dir, const char* temporary, BlobStream& stream, std::uint32_t mode, struct stat& made,
                         std::string& failure) {
    const mode_t permissions = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    const int fd = ::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0) return errno;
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
        if ((err = write_all(fd, std::string_view(chunk.data(), *got))) != 0) break;
    }
    if (err == 0 && ::fstat(fd, &made) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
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

// Puts the new `temporary` at `leaf`. Over a file or link (`occupied`) the two names are
// exchanged and the temporary name, which then holds the old entry, is removed: the name is never
// missing (a kill leaves the old file or the new one), and ext4 does not write the new file's data
// out first as it does for a rename over a file (a disk wait per file). A rename over it where the
// file system cannot exchange names. With `aside` (a fresh name of the folder), the old entry is
// kept instead, `*aside` names where (the temporary name, or `aside` itself) and `*kept` what it
// is. 0 or an errno.
int replace_name(int dir, const char* temporary, const char* leaf, bool occupied, std::string* aside = nullptr,
                 struct stat* kept = nullptr) {
    if (occupied) {
        if (::renameat2(dir, temporary, dir, leaf, RENAME_EXCHANGE) == 0) {
            if (aside == nullptr) {
                ::unlinkat(dir, temporary, 0);  // a folder swapped in meanwhile is someone's: it stays
            } else {
                *aside = temporary;
                if (::fstatat(dir, temporary, kept, AT_SYMLINK_NOFOLLOW) != 0) *kept = {};
            }
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return errno;
        if (aside != nullptr) {
            if (::renameat2(dir, leaf, dir, aside->c_str(), RENAME_NOREPLACE) != 0) {
                if (errno != ENOENT) return errno;
                aside->clear();  // gone meanwhile: nothing to keep
            } else if (::fstatat(dir, aside->c_str(), kept, AT_SYMLINK_NOFOLLOW) != 0) {
                *kept = {};
            }
        }
    } else if (aside != nullptr) {
        aside->clear();
    }
    return ::renameat(dir, temporary, dir, leaf) == 0 ? 0 : errno;
}

// Puts the new `temporary` at `leaf` where the plan expects a file or link there, or nothing:
// without asking first what stands there. The names are exchanged and the old entry, now at the
// temporary name, removed (or kept there when `kept` is given: what it is goes there); a name
// found empty takes the temporary with a rename that never replaces (`*aside` then cleared). A
// folder found there is exchanged back. 0 when the temporary holds the name, EAGAIN when
// make_room and replace_name must take over (a folder there, an entry made meanwhile, a file
// system that cannot exchange names), else an errno.
// Not a plain rename over the old file: ext4 (auto_da_alloc) flushes a file renamed over
// another to disk at once, which makes a switch of many files several times slower.
int replace_expected_file(int dir, const char* temporary, const char* leaf, std::string* aside = nullptr,
                          struct stat* kept = nullptr) {
    if (::renameat2(dir, temporary, dir, leaf, RENAME_EXCHANGE) == 0) {
        if (aside != nullptr) {
            if (::fstatat(dir, temporary, kept, AT_SYMLINK_NOFOLLOW) != 0) *kept = {};
            if (!S_ISDIR(kept->st_mode)) {
                *aside = temporary;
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

// The repository path of the entry `name` in the folder holding `path`.
std::string beside(std::string_view path, std::string_view name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(name);
    return fmt::format("{}/{}", path.substr(0, slash), name);
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// splitmix64: a new 64-bit value from the state.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The attributes of the index as it is now: what a write takes when it is given no tree.
CheckoutContent content_of_index(git_repository* repository) {
    git_index* index = nullptr;
    if (git_repository_index(&index, repository) < 0) git_error_clear();
    const repository::IndexHandle owned(index);
    return CheckoutContent::of_index(repository, index);
}

}  // namespace

WorktreeWriterTestHooks& worktree_writer_test_hooks() {
    static WorktreeWriterTestHooks hooks;
    return hooks;
}

WorktreeWriter::WorktreeWriter(git_repository* repository, UniqueFd root,
                               MayRemoveFile may_remove_file, bool symlinks)
    : repository_(repository), root_(std::move(root)), may_remove_file_(std::move(may_remove_file)),
      symlinks_(symlinks), content_(content_of_index(repository)), pid_(::getpid()), random_state_(random_seed()) {}

void WorktreeWriter::take_attributes_from(const git_tree* tree) {
    content_ = CheckoutContent::of_tree(repository_, tree);
    content_.describe_checkout(checkout_);
}

void WorktreeWriter::take_attributes_from(git_index* index) {
    content_ = CheckoutContent::of_index(repository_, index);
    content_.describe_checkout(checkout_);
}

void WorktreeWriter::describe_checkout(filters::CheckoutMetadata checkout) {
    checkout_ = std::move(checkout);
    content_.describe_checkout(checkout_);
}

Result<WorktreeWriter> WorktreeWriter::open(git_repository* repository, MayRemoveFile may_remove_file) {
    auto root = open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    WorktreeWriter writer(repository, std::move(*root), std::move(may_remove_file),
                          config::config_flag(repository, "core.symlinks", true));
    writer.file_modes_ = config::config_flag(repository, "core.filemode", true);
    return writer;
}

std::string WorktreeWriter::temporary_name() {
    if (const auto& suffix = worktree_writer_test_hooks().temporary_suffix)
        return fmt::format("{}{}-{}", kWriterTemporaryPrefix, pid_, suffix());
    return fmt::format("{}{}-{:016x}", kWriterTemporaryPrefix, pid_, next_random(random_state_));
}

std::string WorktreeWriter::chain_path() const {
    std::string path;
    for (const Folder& folder : chain_) path += (path.empty() ? "" : "/") + folder.name;
    return path;
}

namespace {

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

}  // namespace

void WorktreeWriter::leave_folders(std::size_t kept) {
    while (chain_.size() > kept) {
        const Folder& folder = chain_.back();
        const int holder = chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get();
        // Files still landing in it: it is looked at once they are in.
        UniqueFd held(defer_leave_checks_ ? ::fcntl(holder, F_DUPFD_CLOEXEC, 0) : -1);
        UniqueFd itself(held ? ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
        if (held && itself)
            left_folders_.push_back(
                LeftFolder{std::move(held), std::move(itself), folder.name, folder.dev, folder.ino, chain_path()});
        else if (!stands_at(holder, folder.name, folder.dev, folder.ino)) note_moved(chain_path(), folder.fd.get());
        chain_.pop_back();
        reopen_parent();
    }
}

void WorktreeWriter::reopen_parent() {
    if (chain_.size() < 2 || chain_[chain_.size() - 2].fd) return;
    Folder& parent = chain_[chain_.size() - 2];
    const auto is_parent = [&parent](const UniqueFd& fd) {
        struct stat st {};
        return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino;
    };
    UniqueFd up(::openat(chain_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (is_parent(up)) {
        parent.fd = std::move(up);
        return;
    }
    // The innermost folder is not in its parent any more: it is noted as moved, and the parent
    // is reached from the root by name (once, for a folder that moved).
    note_moved(chain_path(), chain_.back().fd.get());
    UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; dir && i + 1 < chain_.size(); ++i) {
        auto entered = open_leading_folder(dir.get(), chain_[i].name.c_str());
        dir = entered ? std::move(*entered) : UniqueFd();
    }
    if (is_parent(dir)) {
        parent.fd = std::move(dir);
        return;
    }
    // Moved too: what was entered below the root is dropped, unchecked (what moved is noted).
    note_moved(chain_path(), chain_.back().fd.get());
    chain_.clear();
}

void WorktreeWriter::check_folders(std::vector<LeftFolder>& folders) {
    for (LeftFolder& folder : folders)
        if (!stands_at(folder.holder.get(), folder.name, folder.dev, folder.ino))
            note_moved(std::move(folder.path), folder.folder.get());
    folders.clear();
}

void WorktreeWriter::note_moved(std::string path, int folder) {
    for (const MovedFolder& moved : moved_folders_)
        if (moved.path == path) return;
    moved_folders_.push_back(MovedFolder{std::move(path), UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0))});
}

std::optional<WorktreeWriter::Parent> WorktreeWriter::parent_in_moved_folder(std::string_view path, Reach reach) {
    const MovedFolder* holding = nullptr;
    for (const MovedFolder& moved : moved_folders_)
        if (moved.fd && path.size() > moved.path.size() && is_at_or_below(moved.path, path) &&
            (holding == nullptr || moved.path.size() > holding->path.size()))
            holding = &moved;
    if (holding == nullptr) return std::nullopt;
    const auto components = path_components(path.substr(holding->path.size() + 1));
    UniqueFd dir(::fcntl(holding->fd.get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; dir && i + 1 < components.size(); ++i) {
        const std::string name(components[i]);
        auto entered = open_leading_folder(dir.get(), name.c_str());
        if (!entered && entered.error() == PathBlock::Missing && reach == Reach::CreateMissingOnly &&
            ::mkdirat(dir.get(), name.c_str(), 0777) == 0)
            entered = open_leading_folder(dir.get(), name.c_str());
        dir = entered ? std::move(*entered) : UniqueFd();
    }
    if (!dir) return Parent{};
    moved_parent_ = std::move(dir);
    return Parent{moved_parent_.get(), std::string(components.back())};
}

Result<void> WorktreeWriter::verify_folders() {
    leave_folders(0);
    if (moved_folders_.empty()) return {};
    return std::unexpected(moved_folder_error(moved_folders_.front().path));
}

Result<std::optional<WorktreeWriter::Parent>> WorktreeWriter::parent_of(std::string_view path, Reach reach) {
    if (!is_removable_path(path)) return std::unexpected(BackendError::generic(fmt::format("Invalid path '{}'", path)));
    // What was written in a folder moved away is put back there.
    if (undoing_ && !moved_folders_.empty()) {
        if (auto moved = parent_in_moved_folder(path, reach)) {
            leave_folders(0);  // the chain is not what holds it
            if (moved->dir < 0) return std::optional<Parent>{};
            return std::optional<Parent>(std::move(*moved));
        }
    }
    const auto components = path_components(path);
    const std::size_t folders = components.size() - 1;
    // The folders shared with the path before stay open.
    std::size_t kept = 0;
    while (kept < chain_.size() && kept < folders && chain_[kept].name == components[kept]) ++kept;
    leave_folders(kept);
    kept = std::min(kept, chain_.size());  // a chain that lost its place starts again from the root
    for (std::size_t i = kept; i < folders; ++i) {
        const int dir = i == 0 ? root_.get() : chain_[i - 1].fd.get();
        const std::string name(components[i]);
        const std::string_view leading(path.data(), static_cast<std::size_t>(components[i].end() - path.data()));
        auto entered = enter(dir, name, leading, reach);
        if (!entered) {
            switch (entered.error()) {
                case Stop::Missing:
                case Stop::BeyondLink: return std::optional<Parent>{};
                case Stop::FileInTheWay:
                    return std::unexpected(BackendError::generic(fmt::format(
                        "Cannot write '{}': '{}' is a file where its folder should be, and it would be lost. Move or "
                        "remove it first.",
                        path, leading)));
                default: return std::unexpected(io_failure("write", path, enter_errno_));
            }
        }
        // The folder is entered already, so what it holds is what is looked at. A put-back goes
        // where its write went: the rule is not asked again.
        if (!paths_tracked_ && !undoing_ &&
            is_untracked_nested_repository(entered->get(), leading, [this] { return index_before(); })) {
            leave_folders(0);
            stopped_at_nested_repository_ = true;
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot write '{}': '{}' is a nested repository, and nothing is written inside it.", path, leading)));
        }
        struct stat st {};
        if (::fstat(entered->get(), &st) != 0) return std::unexpected(io_failure("write", path, errno));
        chain_.push_back(Folder{name, std::move(*entered), st.st_dev, st.st_ino});
        if (chain_.size() > kHeldFolders) chain_[chain_.size() - kHeldFolders - 1].fd = UniqueFd();
    }
    return std::optional<Parent>(Parent{folders == 0 ? root_.get() : chain_.back().fd.get(),
                                        std::string(components.back())});
}

std::expected<UniqueFd, WorktreeWriter::Stop> WorktreeWriter::enter(int dir, const std::string& name,
                                                                    std::string_view leading, Reach reach) {
    // The errno of the call that failed, kept before any other call can change it.
    const auto failed_enter = [this] {
        enter_errno_ = errno != 0 ? errno : EIO;
        return std::unexpected(Stop::Failed);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto folder = open_leading_folder(dir, name.c_str());
        if (folder) return std::move(*folder);
        switch (folder.error()) {
            case PathBlock::Missing:
                if (reach == Reach::Existing) return std::unexpected(Stop::Missing);
                if (::mkdirat(dir, name.c_str(), 0777) == 0) record(UndoStep::Kind::FolderMade, leading);
                else if (errno != EEXIST) return failed_enter();
                continue;
            case PathBlock::Link:
            case PathBlock::File: break;
            default: return failed_enter();
        }
        if (reach != Reach::Create) return std::unexpected(Stop::BeyondLink);
        if (folder.error() == PathBlock::Link) {
            // The link itself goes, never what it points to.
            auto target = read_link_at(dir, name.c_str());
            if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return failed_enter();
            if (target) record(UndoStep::Kind::LinkGaveWay, leading, {}, std::move(*target));
        } else if (!may_remove_file_ || !may_remove_file_(leading)) {
            // Someone's file: it is never destroyed to make room for a folder.
            return std::unexpected(Stop::FileInTheWay);
        } else if (const int err = take_away(dir, name, leading); err != 0) {
            errno = err;
            return failed_enter();
        }
        if (::mkdirat(dir, name.c_str(), 0777) == 0) record(UndoStep::Kind::FolderMade, leading);
        else if (errno != EEXIST) return failed_enter();
    }
    errno = ELOOP;  // swapped under the writer twice
    return failed_enter();
}

// The index on disk, not the repository's: the write's caller edits that one as the files land,
// while the file on disk stays as it was until the index lock is installed.
git_index* WorktreeWriter::index_before() {
    if (!index_before_) {
        git_index* current = nullptr;
        if (git_repository_index(&current, repository_) < 0) {
            git_error_clear();
            return nullptr;
        }
        const repository::IndexHandle owned(current);
        git_index* raw = nullptr;
        if (git_index_open(&raw, git_index_path(current)) < 0) {
            git_error_clear();
            return nullptr;
        }
        index_before_ = std::shared_ptr<git_index>(raw, git_index_free);
    }
    return index_before_.get();
}

bool WorktreeWriter::inside_nested_repository(std::string_view path) {
    stopped_at_nested_repository_ = false;
    return !parent_of(path, Reach::Existing) && stopped_at_nested_repository_;
}

void WorktreeWriter::record(UndoStep::Kind kind, std::string_view path, std::string aside, std::string target,
                            const struct stat* kept) {
    if (!recording()) return;
    undo_steps_.push_back(UndoStep{kind, std::string(path), std::move(aside), std::move(target),
                                   kept != nullptr ? kept->st_dev : 0, kept != nullptr ? kept->st_ino : 0});
}

int WorktreeWriter::take_away(int dir, const std::string& leaf, std::string_view path) {
    if (keeps_aside()) {
        // Into the working-tree root, so that the folders it leaves can go empty; where a mount
        // lies between, it is not kept.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string aside = temporary_name();
            if (::renameat2(dir, leaf.c_str(), root_.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
                struct stat kept {};
                if (::fstatat(root_.get(), aside.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) kept = {};
                record(UndoStep::Kind::Removed, path, aside, {}, &kept);
                return 0;
            }
            if (errno == ENOENT) return 0;
            if (errno != EEXIST) break;
        }
        record(UndoStep::Kind::Lost, path);
    } else {
        record(UndoStep::Kind::Removed, path);  // its tree entry is what comes back
    }
    return ::unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Clears the name for a rename: a folder there goes with what it holds (what the caller allowed:
// for a checkout, tracked files and those a .gitignore ignores; for a discard, everything, as
// `git checkout -- <path>`), unless a nested repository is inside. 0 or an errno.
int WorktreeWriter::make_room(int dir, const std::string& leaf, std::string_view path, bool& occupied,
                              std::string* link_target) {
    struct stat st {};
    occupied = false;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    // A file or link is replaced in one step by the new one (replace_name): at no moment is the
    // name missing.
    occupied = !S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) && link_target != nullptr) {
        if (auto target = read_link_at(dir, leaf.c_str())) *link_target = std::move(*target);
    }
    if (occupied) return 0;
    if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0) {
        record(UndoStep::Kind::FolderRemoved, path);
        return 0;
    }
    if (errno == ENOENT) return 0;
    if (is_nested_repository(dir, leaf.c_str())) return ENOTEMPTY;
    // What a folder held is not kept: a put-back after a tree has it written again, any other
    // names it as not put back.
    record(undo_tree_ ? UndoStep::Kind::FolderRemoved : UndoStep::Kind::Lost, path);
    if (const int err = remove_entry_at(dir, leaf.c_str()); err != 0) return err;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ENOTEMPTY;  // something was kept
    return 0;
}

Result<struct stat> WorktreeWriter::put_submodule(std::string_view path) {
    if (!git_accepts_path(path, GIT_FILEMODE_COMMIT)) return std::unexpected(path_git_refuses(path));
    auto parent = parent_of(path, undoing_ ? Reach::CreateMissingOnly : Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    const int dir = (*parent)->dir;
    const std::string& leaf = (*parent)->leaf;
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (const int err = take_away(dir, leaf, path); err != 0) return std::unexpected(io_failure("write", path, err));
    }
    if (::mkdirat(dir, leaf.c_str(), 0777) == 0) record(UndoStep::Kind::FolderMade, path);
    else if (errno != EEXIST) return std::unexpected(io_failure("write", path, errno));
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_failure("write", path, errno));
    return st;
}

namespace {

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

}  // namespace

bool WorktreeWriter::keeps_aside_at(std::string_view path, Before before) {
    if (!keeps_aside()) return false;
    if (before != Before::FileOrNothing || !undo_tree_ || !file_modes_) return true;
    if (!undo_content_) undo_content_.emplace(CheckoutContent::of_tree(repository_, undo_tree_.get()));
    return undo_content_->may_set_attributes(path);
}

WorktreeWriter::Landing WorktreeWriter::landing(int dir, std::string leaf, std::string_view path, std::string_view bytes,
                                                std::uint32_t mode, Before before) {
    Landing landing;
    landing.dir = dir;
    landing.leaf = std::move(leaf);
    landing.bytes = bytes;
    landing.mode = mode;
    landing.link = mode == GIT_FILEMODE_LINK && symlinks_;
    // Where the tree put back has the file the plan replaces, no link target is needed and no
    // old entry is kept: nothing to look at before the exchange.
    landing.replace = before == Before::FileOrNothing ? Landing::Replace::ExpectedFile : Landing::Replace::LookFirst;
    landing.keep = keeps_aside_at(path, before);
    // A link the tree being put back lacks comes back from its target, where it is not kept.
    landing.needs_link_target = recording() && undo_tree_ && !landing.keep;
    landing.temporary = temporary_name();
    if (landing.keep) landing.aside = temporary_name();
    if (!chain_.empty()) {
        landing.holder = chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get();
        landing.folder = &chain_.back().name;
        landing.folder_dev = chain_.back().dev;
        landing.folder_ino = chain_.back().ino;
    }
    return landing;
}

void WorktreeWriter::land(Landing& landing) {
    const char* temporary = landing.temporary.c_str();
    const char* leaf = landing.leaf.c_str();
    landing.err = landing.link     ? create_link(landing.dir, temporary, std::string(landing.bytes), landing.made)
                  : landing.stream ? create_streamed_file(landing.dir, temporary, *landing.stream, landing.mode, landing.made,
                                                          landing.stream_failure)
                                   : create_file(landing.dir, temporary, landing.bytes, landing.mode, landing.made);
    if (landing.err != 0) return;
    landing.created = true;
    landing.err = EINPROGRESS;  // until the rename is done (a landing cut short is only abandoned)
    if (const auto& hook = worktree_writer_test_hooks().before_rename) hook(landing.dir, temporary);
    // A folder moved away takes no file: the temporary, the writer's own, goes with nothing renamed.
    if (landing.holder >= 0 && !stands_at(landing.holder, *landing.folder, landing.folder_dev, landing.folder_ino)) {
        ::unlinkat(landing.dir, temporary, 0);
        landing.moved = true;
        landing.err = ESTALE;
        return;
    }
    if (landing.replace == Landing::Replace::ExpectedFile) {
        landing.err = landing.keep ? replace_expected_file(landing.dir, temporary, leaf, &landing.aside, &landing.kept)
                                   : replace_expected_file(landing.dir, temporary, leaf);
    } else {
        struct stat st {};
        bool occupied = false;
        if (::fstatat(landing.dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A folder goes, and a link's target is kept, only by the writer's own steps.
            if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && landing.needs_link_target)) {
                landing.err = EAGAIN;
                return;
            }
            occupied = true;
        } else if (errno != ENOENT) {
            landing.err = EAGAIN;
            return;
        }
        landing.err = replace_name(landing.dir, temporary, leaf, occupied,
                                   landing.keep ? &landing.aside : nullptr,
                                   &landing.kept);
    }
    if (landing.err == EAGAIN) return;
    if (landing.err != 0) {
        ::unlinkat(landing.dir, temporary, 0);
        return;
    }
    landing.replaced = !holds_what_was_made(landing.dir, leaf, landing.made);
}

Result<struct stat> WorktreeWriter::finish(std::string_view path, Landing& landing) {
    // A name that exists is someone's: another is drawn, and it is never removed.
    for (int attempt = 1; !landing.created && landing.err == EEXIST && attempt < 100; ++attempt) {
        landing.temporary = temporary_name();
        land(landing);
    }
    if (!landing.created && !landing.stream_failure.empty())
        return std::unexpected(shared_contracts::with_context(fmt::format("Failed to write '{}'", path), landing.stream_failure));
    if (!landing.created) return std::unexpected(io_failure("write", path, landing.err));
    if (landing.moved) {
        note_moved(std::string(folder_of(path)), landing.dir);
        return std::unexpected(moved_folder_error(moved_folders_.back().path));
    }
    std::string link_target;
    if (landing.err == EAGAIN) {
        bool occupied = false;
        const char* temporary = landing.temporary.c_str();
        landing.err = make_room(landing.dir, landing.leaf, path, occupied,
                                landing.needs_link_target ? &link_target : nullptr);
        if (landing.err == 0)
            landing.err = replace_name(landing.dir, temporary, landing.leaf.c_str(), occupied,
                                       landing.keep ? &landing.aside : nullptr,
                                       &landing.kept);
        if (landing.err != 0) ::unlinkat(landing.dir, temporary, 0);
        else landing.replaced = !holds_what_was_made(landing.dir, landing.leaf.c_str(), landing.made);
    }
    if (landing.err != 0) return std::unexpected(io_failure("write", path, landing.err));
    record(UndoStep::Kind::Wrote, path, landing.aside.empty() ? std::string() : beside(path, landing.aside),
           std::move(link_target), &landing.kept);
    if (landing.replaced)
        return std::unexpected(BackendError::generic(
            fmt::format("Failed to write '{}': it was replaced by another file while it was written", path)));
    return landing.made;
}

void WorktreeWriter::abandon(std::string_view path, Landing& landing) {
    if (landing.created && landing.err == 0) (void)finish(path, landing);
    else if (landing.created && (landing.err == EAGAIN || landing.err == EINPROGRESS))
        ::unlinkat(landing.dir, landing.temporary.c_str(), 0);
    else if (landing.moved) note_moved(std::string(folder_of(path)), landing.dir);
}

Result<struct stat> WorktreeWriter::write_bytes(std::string_view path, std::string_view bytes, std::uint32_t mode,
                                                Before before) {
    return write_file(path, bytes, nullptr, mode, before);
}

Result<struct stat> WorktreeWriter::write_file(std::string_view path, std::string_view bytes, BlobStream* stream,
                                               std::uint32_t mode, Before before) {
    if (!git_accepts_path(path, mode)) return std::unexpected(path_git_refuses(path));
    auto parent = parent_of(path, undoing_ ? Reach::CreateMissingOnly : Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    Landing landed = landing((*parent)->dir, std::move((*parent)->leaf), path, bytes, mode, before);
    landed.stream = stream;
    const bool keeps_name = landed.keep;
    if (!keeps_name && !free_temporary_.empty()) landed.temporary = std::exchange(free_temporary_, {});
    land(landed);
    auto written = finish(path, landed);
    if (written && !keeps_name) free_temporary_ = std::move(landed.temporary);
    return written;
}

Result<struct stat> WorktreeWriter::write_object(std::string_view path, const git_oid& id, std::uint32_t mode,
                                                 Before before) {
    if (mode == GIT_FILEMODE_COMMIT) return put_submodule(path);
    if (mode != GIT_FILEMODE_LINK && streams(path, id)) {
        // A delta, or an object stored where the stream does not reach, is read whole below.
        if (auto stream = BlobStream::open(repository_, id)) return write_file(path, {}, &*stream, mode, before);
    }
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repository_, &id); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", path)));
    const repository::BlobHandle blob(raw);
    const std::string_view stored(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                  static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (mode == GIT_FILEMODE_LINK) return write_bytes(path, stored, mode, before);
    auto content = content_.content(path, blob.get());
    if (!content) return std::unexpected(std::move(content.error()));
    return write_bytes(path, *content ? std::string_view(**content) : stored, mode, before);
}

bool WorktreeWriter::streams(std::string_view path, const git_oid& id) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository_) < 0) {
        git_error_clear();
        return false;
    }
    const repository::GitHandle<git_odb, git_odb_free> owned(odb);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &id) < 0) {
        git_error_clear();
        return false;
    }
    // A conversion needs the whole blob; attributes that convert nothing (`-text`, a rule for
    // other files) do not.
    return size >= kStreamedBlobBytes && (!content_.may_set_attributes(path) || !content_.converts(path));
}

Result<struct stat> WorktreeWriter::write_composed(std::string_view path, std::string_view bytes, std::uint32_t mode) {
    auto content = content_.after_line_endings(path, bytes);
    if (!content) return std::unexpected(std::move(content.error()));
    return write_bytes(path, *content ? std::string_view(**content) : bytes, mode);
}

Result<void> WorktreeWriter::make_folders(std::string_view path) {
    auto parent = parent_of(path, Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    return {};
}

Result<std::optional<WorktreeWriter::Entry>> WorktreeWriter::entry_at(std::string_view path) {
    auto parent = parent_of(path, Reach::Existing);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::optional<Entry>{};
    Entry entry{(*parent)->dir, std::move((*parent)->leaf), {}};
    if (::fstatat(entry.dir, entry.leaf.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<Entry>{};
        return std::unexpected(io_failure("remove", path, errno));
    }
    return std::optional<Entry>(std::move(entry));
}

Result<void> WorktreeWriter::remove_file(std::string_view path) {
    auto entry = entry_at(path);
    if (!entry || !*entry) return entry ? Result<void>{} : std::unexpected(std::move(entry.error()));
    const auto& [dir, leaf, st] = **entry;
    if (S_ISDIR(st.st_mode)) {
        // A submodule's folder, or one a removed gitlink left: only when empty.
        if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0) record(UndoStep::Kind::FolderRemoved, path);
        else if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return std::unexpected(io_failure("remove", path, errno));
    } else if (const int err = take_away(dir, leaf, path); err != 0) {
        return std::unexpected(io_failure("remove", path, err));
    }
    // The folders it leaves empty, deepest first; the first one that is not empty ends it.
    while (!chain_.empty()) {
        const int holder = chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get();
        if (::unlinkat(holder, chain_.back().name.c_str(), AT_REMOVEDIR) != 0) {
            leave_folders(0);
            break;
        }
        record(UndoStep::Kind::FolderRemoved, chain_path());
        chain_.pop_back();
        reopen_parent();
    }
    return {};
}

Result<void> WorktreeWriter::remove_all(std::string_view path) {
    auto entry = entry_at(path);
    if (!entry || !*entry) return entry ? Result<void>{} : std::unexpected(std::move(entry.error()));
    const auto& [dir, leaf, st] = **entry;
    if (!S_ISDIR(st.st_mode)) {
        if (const int err = take_away(dir, leaf, path); err != 0) return std::unexpected(io_failure("remove", path, err));
    } else {
        // A folder's contents are not kept aside: a put-back names it.
        if (!is_nested_repository(dir, leaf.c_str())) record(UndoStep::Kind::Lost, path);
        if (const int err = remove_entry_at(dir, leaf.c_str()); err != 0) return std::unexpected(io_failure("remove", path, err));
    }
    return {};
}

void WorktreeWriter::record_undo(const git_tree* before) {
    recording_ = true;
    if (before == nullptr) return;
    git_tree* copy = nullptr;
    if (git_tree_dup(&copy, const_cast<git_tree*>(before)) < 0) {
        git_error_clear();
        return;
    }
    undo_tree_ = std::shared_ptr<git_tree>(copy, git_tree_free);
}

bool WorktreeWriter::remove_only(std::string_view path) {
    auto parent = parent_of(path, Reach::Existing);
    if (!parent) return false;
    if (!*parent) return true;  // its folder is gone: so is the path
    const int dir = (*parent)->dir;
    const char* leaf = (*parent)->leaf.c_str();
    if (::unlinkat(dir, leaf, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    return ::unlinkat(dir, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace {

// Whether `name` of `dir` is the very entry `dev`/`ino` (never through a link).
bool is_entry(int dir, const char* name, dev_t dev, ino_t ino) {
    struct stat st {};
    return ino != 0 && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

bool WorktreeWriter::bring_back(const UndoStep& step) {
    auto kept = parent_of(step.aside, Reach::Existing);
    if (!kept || !*kept) return false;
    // Held open while the path's own folder is reached (the chain moves on to it).
    UniqueFd from(::fcntl((*kept)->dir, F_DUPFD_CLOEXEC, 0));
    const std::string from_name = (*kept)->leaf;
    if (!from) return false;
    // What stands at the kept name now is put back only when it is what was kept there: a file
    // or hard link swapped in since is someone else's, and it stays aside.
    const auto left_aside = [&] {
        repository::write_ops_logger().error("Not putting '{}' back: '{}' no longer holds the file kept there", step.path,
                                             step.aside);
        return false;
    };
    if (!is_entry(from.get(), from_name.c_str(), step.dev, step.ino)) return left_aside();
    auto parent = parent_of(step.path, Reach::CreateMissingOnly);
    if (!parent || !*parent) return false;
    const int dir = (*parent)->dir;
    const char* leaf = (*parent)->leaf.c_str();
    const bool over = step.kind == UndoStep::Kind::Wrote;
    if (over) {
        // The written file goes; the kept one takes its name in the same step.
        if (::renameat2(from.get(), from_name.c_str(), dir, leaf, RENAME_EXCHANGE) == 0) {
            if (!is_entry(dir, leaf, step.dev, step.ino)) {
                // Swapped between the look and the exchange: the two go back as they were.
                ::renameat2(from.get(), from_name.c_str(), dir, leaf, RENAME_EXCHANGE);
                return left_aside();
            }
            ::unlinkat(from.get(), from_name.c_str(), 0);
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return false;
    }
    if (::renameat2(from.get(), from_name.c_str(), dir, leaf, over ? 0 : RENAME_NOREPLACE) != 0) return false;
    if (is_entry(dir, leaf, step.dev, step.ino)) return true;
    ::renameat2(dir, leaf, from.get(), from_name.c_str(), RENAME_NOREPLACE);
    return left_aside();
}

bool WorktreeWriter::undo_step(const UndoStep& step) {
    using Kind = UndoStep::Kind;
    switch (step.kind) {
        case Kind::Lost: return false;
        case Kind::FolderMade: {
            auto parent = parent_of(step.path, Reach::Existing);
            if (!parent || !*parent) return true;
            // Only when empty again: what stands in it now is someone's.
            return ::unlinkat((*parent)->dir, (*parent)->leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ||
                   errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR;
        }
        case Kind::FolderRemoved: {
            auto parent = parent_of(step.path, Reach::CreateMissingOnly);
            if (!parent || !*parent) return false;
            return ::mkdirat((*parent)->dir, (*parent)->leaf.c_str(), 0777) == 0 || errno == EEXIST;
        }
        case Kind::LinkGaveWay: {
            auto parent = parent_of(step.path, Reach::Existing);
            if (!parent || !*parent) return false;
            const int dir = (*parent)->dir;
            const char* leaf = (*parent)->leaf.c_str();
            // Only an empty folder gives way (or none): what stands in it now stays.
            if (::unlinkat(dir, leaf, AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
            return ::symlinkat(step.target.c_str(), dir, leaf) == 0;
        }
        case Kind::Wrote:
        case Kind::Removed: break;
    }
    if (!step.aside.empty() && bring_back(step)) return true;
    if (undo_tree_) {
        const auto entry = repository::tree_entry_at(undo_tree_.get(), std::string(step.path).c_str());
        if (entry && !entry->is_folder()) return write_object(step.path, entry->id, entry->mode).has_value();
        if (!step.target.empty()) return write_bytes(step.path, step.target, GIT_FILEMODE_LINK).has_value();
    }
    if (!step.aside.empty()) return false;  // what was kept did not come back
    // Nothing stood there.
    return step.kind == Kind::Removed || remove_only(step.path);
}

std::vector<std::string> WorktreeWriter::undo() {
    std::vector<UndoStep> steps = std::move(undo_steps_);
    undo_steps_.clear();
    recording_ = false;
    undoing_ = true;
    std::optional<CheckoutContent> forward;
    if (undo_tree_) forward.emplace(std::exchange(content_, CheckoutContent::of_tree(repository_, undo_tree_.get())));
    std::vector<std::string> missed;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        // A path beyond a symbolic link now is not reached (the user's link stays as it is, and
        // nothing is put where it points): it is one not put back, as any other.
        if (undo_step(*it)) continue;
        repository::write_ops_logger().error("Could not put '{}' back", it->path);
        if (std::find(missed.begin(), missed.end(), it->path) == missed.end()) missed.push_back(it->path);
    }
    leave_folders(0);
    moved_folders_.clear();
    moved_parent_ = UniqueFd();
    if (forward) content_ = std::move(*forward);
    undoing_ = false;
    return missed;
}

void WorktreeWriter::drop_undo() {
    recording_ = false;
    std::vector<UndoStep> steps = std::move(undo_steps_);
    undo_steps_.clear();
    // What was kept aside, folder by folder (the steps come path by path): each folder's names
    // are removed on one thread, many folders' on several at once, a bounded number of folders
    // (and their descriptors) at a time.
    struct Kept {
        UniqueFd folder;  // none: the root
        std::vector<std::string> names;
        WriterThreadPool::Job job;
    };
    const auto kept_count = std::count_if(steps.begin(), steps.end(), [](const UndoStep& step) { return !step.aside.empty(); });
    std::optional<WriterThreadPool> line;
    if (static_cast<std::size_t>(kept_count) >= kFilesForThreads) line.emplace(kRemovalThreads);
    std::deque<std::unique_ptr<Kept>> given;
    const auto give = [&](std::unique_ptr<Kept> group) {
        Kept& kept = *group;
        kept.job.run = [&kept, root = root_.get()] {
            const int dir = kept.folder ? kept.folder.get() : root;
            for (const std::string& name : kept.names) ::unlinkat(dir, name.c_str(), 0);
        };
        if (!line) {
            kept.job.run();
            return;
        }
        given.push_back(std::move(group));
        line->give(kept.job);
        for (; given.size() > kRemovalGroupsInFlight; given.pop_front()) line->wait(given.front()->job);
    };
    std::unique_ptr<Kept> open;
    std::string_view open_folder;
    for (const UndoStep& step : steps) {
        if (step.aside.empty()) continue;
        auto parent = parent_of(step.aside, Reach::Existing);
        if (!parent || !*parent) continue;
        const std::string_view folder = folder_of(step.aside);
        if (!open || folder != open_folder) {
            if (open) give(std::move(open));
            open = std::make_unique<Kept>();
            open_folder = folder;
            if (!folder.empty()) open->folder = UniqueFd(::fcntl((*parent)->dir, F_DUPFD_CLOEXEC, 0));
        }
        if (!folder.empty() && !open->folder) ::unlinkat((*parent)->dir, (*parent)->leaf.c_str(), 0);
        else open->names.push_back(std::move((*parent)->leaf));
    }
    leave_folders(0);
    if (open) give(std::move(open));
    for (; !given.empty(); given.pop_front()) line->wait(given.front()->job);
}

WorktreeWriter::~WorktreeWriter() {
    if (root_) drop_undo();
}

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
    entry.file_size = static_cast<uint32_t>(st.st_size);
    return entry;
}

void take_stat_data(git_index_entry& to, const git_index_entry& from) {
    to.ctime = from.ctime;
    to.mtime = from.mtime;
    to.dev = from.dev;
    to.ino = from.ino;
    to.uid = from.uid;
    to.gid = from.gid;
    to.file_size = from.file_size;
}

namespace {

// The first few of `paths`, quoted, and how many more there are.
std::string first_paths(std::span<const std::string> paths) {
    std::string names;
    const std::size_t shown = std::min<std::size_t>(paths.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) names += fmt::format("{}'{}'", i == 0 ? "" : ", ", paths[i]);
    if (paths.size() > shown) names += fmt::format(" and {} more", paths.size() - shown);
    return names;
}

}  // namespace

BackendError WorktreeWriter::undo_after(const BackendError& cause, std::string_view mend) {
    const bool any_written = has_undo();
    const std::vector<std::string> missed = undo();
    return told_after_put_back(cause, any_written, missed, mend);
}

BackendError told_after_put_back(const BackendError& cause, bool any_written, std::span<const std::string> missed,
                                 std::string_view mend) {
    if (!any_written && missed.empty()) return cause;
    // The cause's own sentence, then what became of the files; a refusal stays a refusal.
    std::string text = cause.display();
    if (!text.ends_with('.')) text += '.';
    text += missed.empty() ? std::string(" The files written were put back")
                           : fmt::format(" The files written were put back, except {}: {}", first_paths(missed), mend);
    return cause.is_refusal() ? BackendError::refusal(std::move(text)) : BackendError::generic(std::move(text));
}

}  // namespace git_logic::worktree
