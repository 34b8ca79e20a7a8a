/*
 * Reaches the folder of each path below the worktree root one component at a time, so that files
 * are written and removed relative to an open descriptor and never through a symbolic link in the
 * way. parent_of keeps the entered folders in chain_ and reuses those shared with the path before,
 * which makes writes in path order cheap. When a folder is left, its name is checked against the
 * device and inode it had on entry, and one that moved is noted in moved_folders_. verify_folders
 * has to come after the writes, as it leaves the last folders and reports the first that moved.
 * During an undo, a path below a moved folder is reached through the descriptor kept for it.
 */
#include "git_logic/worktree/writer/worktree_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "writer_entries.hpp"


namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;
using namespace writer_entries;

namespace {

// Two 32-bit draws, one for each half of the seed.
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
    // The writer is still made when the index cannot be opened: the error is cleared and of_index
    // gets a null index.
    if (git_repository_index(&index, repository) < 0) git_error_clear();
    const repository::IndexHandle owned(index);
    return CheckoutContent::of_index(repository, index);
}

}  // namespace

// One set of hooks for the whole process, returned by reference so that a test can change it.
WorktreeWriterTestHooks& worktree_writer_test_hooks() {
    static WorktreeWriterTestHooks hooks;
    return hooks;
}

WorktreeWriter::WorktreeWriter(git_repository* repository, UniqueFd root,
                               MayRemoveFile may_remove_file, bool symlinks)
    : repository_(repository), root_(std::move(root)), may_remove_file_(std::move(may_remove_file)),
      symlinks_(symlinks), content_(content_of_index(repository)), pid_(::getpid()), random_state_(random_seed()) {}

void WorktreeWriter::take_attributes_from(const git_tree* tree) {
    // The new content_ knows nothing of the checkout, so the description kept in checkout_ is
    // given to it again; the overloads below do the same.
    content_ = CheckoutContent::of_tree(repository_, tree);
    content_.describe_checkout(checkout_);
}

void WorktreeWriter::take_attributes_from(git_index* index) {
    content_ = CheckoutContent::of_index(repository_, index);
    content_.describe_checkout(checkout_);
}

void WorktreeWriter::take_attributes_from(git_index* index, const std::map<std::string, std::string>& written_attributes) {
    content_ = CheckoutContent::of_merge(repository_, index, written_attributes);
    content_.describe_checkout(checkout_);
}

void WorktreeWriter::describe_checkout(filters::CheckoutMetadata checkout) {
    // Kept as well as passed on, so that a later take_attributes_from does not lose it.
    checkout_ = std::move(checkout);
    content_.describe_checkout(checkout_);
}

Result<WorktreeWriter> WorktreeWriter::open(git_repository* repository, MayRemoveFile may_remove_file) {
    auto root = open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    WorktreeWriter writer(repository, std::move(*root), std::move(may_remove_file),
                          config::config_flag(repository, "core.symlinks", true));
    writer.file_modes_ = config::config_flag(repository, "core.filemode", true);
    writer.prefetch_ = objects::ObjectPrefetch(repository);
    return writer;
}

std::string WorktreeWriter::temporary_name() {
    if (const auto& suffix = worktree_writer_test_hooks().temporary_suffix)
        return fmt::format("{}{}-{}", kWriterTemporaryPrefix, pid_, suffix());
    // One is drawn for every file a write lands: formatted here as "{:016x}" would, without the
    // formatting library's parse of its pattern (a twelfth of a checkout's own work).
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the prefix, up to 24 characters of process id, the dash and 16 hex digits. There is
    // no terminator, so the string is built from an explicit length.
    char name[kWriterTemporaryPrefix.size() + 24 + 1 + 16];
    std::memcpy(name, kWriterTemporaryPrefix.data(), kWriterTemporaryPrefix.size());
    char* at = name + kWriterTemporaryPrefix.size();
    at = std::to_chars(at, at + 24, pid_).ptr;
    *at++ = '-';
    std::uint64_t random = next_random(random_state_);
    // Fills from the right, four bits at a time: a value of 0x2f gives fourteen zeros and then
    // "2f".
    for (int digit = 15; digit >= 0; --digit, random >>= 4) at[digit] = kHex[random & 15];
    return std::string(name, static_cast<std::size_t>(at + 16 - name));
}

std::string WorktreeWriter::chain_path() const {
    std::string path;
    for (const Folder& folder : chain_) path += (path.empty() ? "" : "/") + folder.name;
    return path;
}

void WorktreeWriter::leave_folders(std::size_t kept) {
    // Innermost first. Each turn needs the descriptor of the folder above, which reopen_parent
    // restored after the turn before. The chain can end up shorter than `kept`, since
    // reopen_parent may clear it.
    while (chain_.size() > kept) {
        const Folder& folder = chain_.back();
        const int holder = chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get();
        // Files still landing in it: it is looked at once they are in.
        UniqueFd held(defer_leave_checks_ ? ::fcntl(holder, F_DUPFD_CLOEXEC, 0) : -1);
        // Both descriptors are needed for the later check. If either cannot be duplicated, the
        // folder is checked at once instead.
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
    // parent_of closes the outer folders of a deep chain. The one above the innermost must be open
    // again before that one is left or another is entered beside it.
    if (chain_.size() < 2 || chain_[chain_.size() - 2].fd) return;
    Folder& parent = chain_[chain_.size() - 2];
    const auto is_parent = [&parent](const UniqueFd& fd) {
        struct stat st {};
        return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino;
    };
    // ".." leads to wherever the folder stands now, so the result is taken only if its device and
    // inode are those recorded for the parent.
    UniqueFd up(::openat(chain_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (is_parent(up)) {
        parent.fd = std::move(up);
        return;
    }
    // The innermost folder is not in its parent any more: it is noted as moved, and the parent
    // is reached from the root by name (once, for a folder that moved).
    note_moved(chain_path(), chain_.back().fd.get());
    UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    // Stops before the innermost folder: in a chain a, b, c it enters a and then b, the parent
    // that is wanted.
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
    // The path is moved out of the entry, which is fine because the whole list is cleared
    // afterwards, closing its descriptors.
    for (LeftFolder& folder : folders)
        if (!stands_at(folder.holder.get(), folder.name, folder.dev, folder.ino))
            note_moved(std::move(folder.path), folder.folder.get());
    folders.clear();
}

// Each path is noted once, with a descriptor of its own because the caller closes the one passed
// in. If that duplicate fails, the entry stays without one: verify_folders still reports it, but
// no put-back can go through it.
void WorktreeWriter::note_moved(std::string path, int folder) {
    for (const MovedFolder& moved : moved_folders_)
        if (moved.path == path) return;
    moved_folders_.push_back(MovedFolder{std::move(path), UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0))});
}

// Nothing is returned when no moved folder holds the path; a Parent without a folder means one
// does, but the way below it cannot be entered. The deepest holder wins: with "a" and "a/b" both
// moved, "a/b/c/f" starts at "a/b" and enters only "c".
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
        // A missing folder is made only for CreateMissingOnly. It is not recorded for the undo.
        if (!entered && entered.error() == PathBlock::Missing && reach == Reach::CreateMissingOnly &&
            ::mkdirat(dir.get(), name.c_str(), 0777) == 0)
            entered = open_leading_folder(dir.get(), name.c_str());
        dir = entered ? std::move(*entered) : UniqueFd();
    }
    if (!dir) return Parent{};
    // The member owns the descriptor and the Parent only borrows it, so the next call that ends
    // here closes it.
    moved_parent_ = std::move(dir);
    return Parent{moved_parent_.get(), std::string(components.back())};
}

Result<void> WorktreeWriter::verify_folders() {
    // Leaving the whole chain is what checks the folders still open. An error names only the first
    // that moved.
    leave_folders(0);
    if (moved_folders_.empty()) return {};
    return std::unexpected(moved_folder_error(moved_folders_.front().path));
}

// Gives the open folder that holds the path's last component, and that component's name. An empty
// optional means the folder does not exist or lies beyond a link or file that `reach` does not let
// it replace. The descriptor belongs to the writer and is good only until the chain moves, so it
// must be used or duplicated before the next call.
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
    // The last component is never entered. After "a/b/x", the path "a/c/y" keeps "a", leaves "b"
    // and enters "c".
    const std::size_t folders = components.size() - 1;
    // The folders shared with the path before stay open.
    std::size_t kept = 0;
    while (kept < chain_.size() && kept < folders && chain_[kept].name == components[kept]) ++kept;
    leave_folders(kept);
    kept = std::min(kept, chain_.size());  // a chain that lost its place starts again from the root
    for (std::size_t i = kept; i < folders; ++i) {
        const int dir = i == 0 ? root_.get() : chain_[i - 1].fd.get();
        const std::string name(components[i]);
        // The path up to and including this component: for "a/b/f" and i = 1 it is "a/b". It
        // points into `path`, not into a copy.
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
            // The repository's own folder has not joined the chain yet, and the folders above it
            // are left too. The flag tells inside_nested_repository this refusal from other
            // errors.
            leave_folders(0);
            stopped_at_nested_repository_ = true;
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot write '{}': '{}' is a nested repository, and nothing is written inside it.", path, leading)));
        }
        struct stat st {};
        // The device and inode taken here are what later tells whether the name still leads to
        // this folder.
        if (::fstat(entered->get(), &st) != 0) return std::unexpected(io_failure("write", path, errno));
        chain_.push_back(Folder{name, std::move(*entered), st.st_dev, st.st_ino});
        // Only the innermost kHeldFolders descriptors stay open, so a deep path does not use them
        // up. The entry itself stays, and reopen_parent opens it again on the way back.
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
    // The first turn may make the folder or clear its place, and the second opens the result.
    // Opening it again, rather than relying on mkdirat, means that what is entered is what stands
    // there now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto folder = open_leading_folder(dir, name.c_str());
        if (folder) return std::move(*folder);
        switch (folder.error()) {
            case PathBlock::Missing:
                if (reach == Reach::Existing) return std::unexpected(Stop::Missing);
                // Only a folder made here is recorded. With EEXIST someone else made it meanwhile,
                // and the undo must not count it as the writer's own.
                if (::mkdirat(dir, name.c_str(), 0777) == 0) record(UndoStep::Kind::FolderMade, leading);
                else if (errno != EEXIST) return failed_enter();
                continue;
            case PathBlock::Link:
            case PathBlock::File: break;
            default: return failed_enter();
        }
        // Reached for a file as well as for a link: only Reach::Create may replace what stands in
        // the way.
        if (reach != Reach::Create) return std::unexpected(Stop::BeyondLink);
        if (folder.error() == PathBlock::Link) {
            // The link itself goes, never what it points to.
            auto target = read_link_at(dir, name.c_str());
            // A link that is already gone is as good as removed. Its target was read before,
            // because the undo record needs it and it cannot be read afterwards.
            if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return failed_enter();
            if (target) record(UndoStep::Kind::LinkGaveWay, leading, {}, std::move(*target));
        } else if (!may_remove_file_ || !may_remove_file_(leading)) {
            // Someone's file: it is never destroyed to make room for a folder.
            return std::unexpected(Stop::FileInTheWay);
        } else if (const int err = take_away(dir, name, leading); err != 0) {
            // take_away returns its error number, while failed_enter reads errno.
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
    // Opened once and then kept, so later calls see the same entries. A failure is not kept: it
    // returns null and the next call tries again.
    if (!index_before_) {
        git_index* current = nullptr;
        if (git_repository_index(&current, repository_) < 0) {
            git_error_clear();
            return nullptr;
        }
        // The repository's index is needed only for its path; this handle releases it when the
        // block ends.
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
    // parent_of sets the flag but never clears it, so an earlier refusal would otherwise be
    // reported for this path.
    stopped_at_nested_repository_ = false;
    // Existing makes and removes nothing on the way. Only folders above the path's last component
    // are looked at, and the answer is false while paths_tracked_ or undoing_ is set, since
    // parent_of then skips the rule.
    return !parent_of(path, Reach::Existing) && stopped_at_nested_repository_;
}

// An empty optional means there is nothing at the path, whether the entry or a folder above it is
// missing. The `dir` of the result is borrowed from the writer, as with parent_of.
Result<std::optional<WorktreeWriter::Entry>> WorktreeWriter::entry_at(std::string_view path) {
    auto parent = parent_of(path, Reach::Existing);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::optional<Entry>{};
    Entry entry{(*parent)->dir, std::move((*parent)->leaf), {}};
    // A symbolic link is described itself, not its target.
    if (::fstatat(entry.dir, entry.leaf.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<Entry>{};
        return std::unexpected(io_failure("remove", path, errno));
    }
    return std::optional<Entry>(std::move(entry));
}

WorktreeWriter::~WorktreeWriter() {
    // A writer that was moved from, like the local one in open, has no root any more and leaves
    // the undo data to the writer that took it.
    if (root_) drop_undo();
}

git_index_entry written_index_entry(const char* path, const git_oid& id, std::uint32_t mode, const struct stat& st) {
    git_index_entry entry{};
    // The path is not copied, so it must outlive the entry.
    entry.path = path;
    entry.id = id;
    entry.mode = mode;
    // A submodule's entry carries no stat data: those fields stay zero and `st` is not read.
    if (mode == GIT_FILEMODE_COMMIT) return entry;
    entry.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
    entry.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
    entry.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    entry.dev = static_cast<uint32_t>(st.st_dev);
    entry.ino = static_cast<uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    // The index holds 32 bits, so a larger size wraps: 4294967301 bytes are stored as 5.
    entry.file_size = static_cast<uint32_t>(st.st_size);
    return entry;
}

// Path, id, mode and flags of `to` stay as they are.
void take_stat_data(git_index_entry& to, const git_index_entry& from) {
    to.ctime = from.ctime;
    to.mtime = from.mtime;
    to.dev = from.dev;
    to.ino = from.ino;
    to.uid = from.uid;
    to.gid = from.gid;
    to.file_size = from.file_size;
}

}  // namespace git_logic::worktree
