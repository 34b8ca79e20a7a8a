#include "git_logic/worktree/index_refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git_logic/config/config_values.hpp"
#include "git_logic/rules/attribute_sources.hpp"
#include "git_logic/worktree/checkout_content.hpp"
#include "git_logic/worktree/worktree_content.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree {

using rules::attributes_only_in_worktree;
namespace {

// Larger files are left to libgit2, which streams them.
constexpr std::uint64_t kRefreshReadLimit = 8ull << 20;

// A settled index (the usual case) is not looked through twice: when this many files are found up
// to date before any needed refreshing, the rest is left to libgit2's comparison, which stats
// every file anyway. After `cp -a`, or a touch of everything, the first files are stale already.
constexpr std::size_t kSettledSample = 64;

constexpr std::string_view kAttributesFile = ".gitattributes";

// One folder on the way to the entries being refreshed: open when it is a real folder (never a
// link), and whether an attributes file stands in it or in a folder above it.
struct Folder {
    std::string name;
    UniqueFd fd;
    bool attributes = false;
};

// The folders of the current entry, from the root down. Index entries come sorted by path, and
// every path below a folder shares its prefix, so each folder is opened once for all its entries.
class FolderChain {
public:
    FolderChain(UniqueFd root, std::unordered_set<std::string> tracked_attributes)
        : tracked_attributes_(std::move(tracked_attributes)) {
        Folder top{std::string(), std::move(root)};
        top.attributes = has_attributes(top.fd.get(), "");
        chain_.push_back(std::move(top));
    }

    // The folder holding `path` (nothing when it cannot be entered), and the name in it.
    const Folder* enter(std::string_view path, std::string_view& leaf) {
        const std::size_t slash = path.rfind('/');
        leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        // Keep the folders the path shares with the last one.
        std::size_t depth = 1, at = 0;
        while (depth < chain_.size() && at < folder.size()) {
            const std::string& name = chain_[depth].name;
            if (folder.compare(at, name.size(), name) != 0 ||
                (at + name.size() != folder.size() && folder[at + name.size()] != '/'))
                break;
            at += name.size() + 1;
            ++depth;
        }
        chain_.resize(depth);
        while (at < folder.size()) {
            const std::size_t end = std::min(folder.find('/', at), folder.size());
            const Folder& parent = chain_.back();
            Folder next{std::string(folder.substr(at, end - at)), UniqueFd()};
            if (parent.fd)
                next.fd = UniqueFd(::openat(parent.fd.get(), next.name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            next.attributes = parent.attributes || (next.fd && has_attributes(next.fd.get(), folder.substr(0, end)));
            chain_.push_back(std::move(next));
            at = end + 1;
        }
        return chain_.back().fd ? &chain_.back() : nullptr;
    }

private:
    bool has_attributes(int dir, std::string_view folder) const {
        const std::string tracked = folder.empty() ? std::string(kAttributesFile)
                                                   : std::string(folder) + "/" + std::string(kAttributesFile);
        if (tracked_attributes_.contains(tracked)) return true;
        struct stat st {};
        return ::fstatat(dir, kAttributesFile.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    }

    std::unordered_set<std::string> tracked_attributes_;
    std::vector<Folder> chain_;
};

bool same_stat(const git_index_entry& entry, const struct stat& st) {
    return entry.file_size == static_cast<std::uint32_t>(st.st_size) &&
           entry.mtime.seconds == static_cast<std::int32_t>(st.st_mtim.tv_sec) &&
           entry.mtime.nanoseconds == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
           entry.ctime.seconds == static_cast<std::int32_t>(st.st_ctim.tv_sec) &&
           entry.ctime.nanoseconds == static_cast<std::uint32_t>(st.st_ctim.tv_nsec) &&
           entry.ino == static_cast<std::uint32_t>(st.st_ino) && entry.uid == st.st_uid && entry.gid == st.st_gid;
}

bool refreshable(const git_index_entry& entry) {
    if (git_index_entry_stage(&entry) != 0) return false;
    if (entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
    if ((entry.flags & GIT_INDEX_ENTRY_VALID) != 0) return false;
    return (entry.flags_extended & (GIT_INDEX_ENTRY_SKIP_WORKTREE | GIT_INDEX_ENTRY_INTENT_TO_ADD)) == 0;
}

// The regular file `name` in `dir`, opened without following a link (never blocks on a FIFO),
// and its stat data; an invalid descriptor for anything else.
UniqueFd open_regular(int dir, const char* name, struct stat& st) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

// All `size` bytes of the open file; false when it is shorter now.
bool read_whole(int fd, std::size_t size, std::string& content) {
    content.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, content.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::unordered_set<std::string> tracked_attributes_files(git_index* index) {
    std::unordered_set<std::string> files;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const char* path = git_index_get_byindex(index, i)->path;
        if (is_attributes_file(path)) files.emplace(path);
    }
    return files;
}

}  // namespace

std::size_t refresh_index_stat_data(git_repository* repository, git_index* index) {
    const repository::ConfigHandle config = config::config_snapshot(repository);
    if (!config || !attributes_only_in_worktree(repository, config.get())) return 0;
    const bool file_mode = config::config_bool(config.get(), "core.filemode", true);
    auto root = open_worktree_root(repository);
    if (!root) return 0;
    FolderChain folders(std::move(*root), tracked_attributes_files(index));
    std::string content;
    std::size_t refreshed = 0, up_to_date = 0;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (!refreshable(*entry)) continue;
        std::string_view leaf;
        const Folder* folder = folders.enter(entry->path, leaf);
        // Beyond a link, or where an attribute may convert the content: libgit2 decides.
        if (folder == nullptr || folder->attributes) continue;
        const std::string name(leaf);
        // The stat data come from the descriptor before the read: a change made meanwhile leaves
        // the record stale, and the file is looked at again next time.
        struct stat st {};
        const UniqueFd file = open_regular(folder->fd.get(), name.c_str(), st);
        if (!file) continue;
        if (same_stat(*entry, st)) {
            if (++up_to_date == kSettledSample && refreshed == 0) break;
            continue;
        }
        // A size or an executable bit that differs is a change whatever the content (a recorded
        // size of 0 may be git's mark of a racily clean entry).
        if (entry->file_size != 0 && entry->file_size != static_cast<std::uint32_t>(st.st_size)) continue;
        if (file_mode && ((st.st_mode & S_IXUSR) != 0) != (entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) continue;
        if (static_cast<std::uint64_t>(st.st_size) > kRefreshReadLimit) continue;
        if (!read_whole(file.get(), static_cast<std::size_t>(st.st_size), content)) continue;
        if (blob_id_of(content) != shared_contracts::ObjectId::from_git_oid(entry->id)) continue;
        // The stat fields of the index's own entry are updated in place: the entry keeps its
        // path, id, mode and flags, and the index its order and its tree extension.
        take_stat_data(*const_cast<git_index_entry*>(entry), written_index_entry(entry->path, entry->id, entry->mode, st));
        ++refreshed;
    }
    return refreshed;
}

}  // namespace git_logic::worktree
