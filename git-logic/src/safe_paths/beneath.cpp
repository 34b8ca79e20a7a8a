/*
 * Opens, stats and reads paths relative to an open folder descriptor, entering one component at a
 * time so that no leading component is followed through a symbolic link. walk_to_parent does the
 * shared work: it goes from the root to the folder holding the last component and returns that
 * folder with the leaf's name, or what stopped it. The callers then make their calls on that pair,
 * so each decides for itself how the last component is treated. The caller keeps ownership of the
 * root descriptor throughout.
 */
#include "git_logic/safe_paths/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace git_logic::safe_paths {

// Empty components are dropped: "a//b/" gives "a" and "b", while "" and "/" give nothing. The
// views point into the caller's characters, which must outlive them; walk_to_parent also needs
// this to measure where in the path a component ends.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) components.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return components;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

shared_contracts::Result<UniqueFd> open_worktree_root(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    // A bare repository has no working directory; this must be settled before the pointer is
    // turned into open_folder's std::string.
    if (workdir == nullptr)
        return std::unexpected(shared_contracts::BackendError::generic("Repository has no working directory"));
    UniqueFd root = open_folder(workdir);
    if (!root) {
        return std::unexpected(shared_contracts::BackendError::generic(
            std::string("Failed to open the working directory: ") + std::strerror(errno)));
    }
    return root;
}

UniqueFd open_folder(const std::string& absolute_path) {
    // The working directory itself may be reached through links (a repository opened through a
    // linked folder); only what lies below it is walked without them.
    return UniqueFd(::open(absolute_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The open is tried first and the name is examined only after a failure, so the folder that is
// returned is the very one that passed the flags' checks.
std::expected<UniqueFd, PathBlock> open_leading_folder(int dir, const char* name) {
    UniqueFd folder(::openat(dir, name, kFolderFlags));
    if (folder) return folder;
    const int err = errno;
    if (err == ENOENT) return std::unexpected(PathBlock::Missing);
    // A plain file gives ENOTDIR, and a link can give ELOOP or ENOTDIR, so these two codes alone
    // cannot tell them apart; the fstatat below does, without following the link.
    if (err != ENOTDIR && err != ELOOP) return std::unexpected(PathBlock::Failed);
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno == ENOENT ? PathBlock::Missing : PathBlock::Failed);
    if (S_ISDIR(st.st_mode)) return std::unexpected(PathBlock::Missing);  // made meanwhile: not entered yet
    return std::unexpected(S_ISLNK(st.st_mode) ? PathBlock::Link : PathBlock::File);
}

namespace {

// The folder holding `path`'s last component, walked to from `root`, or what stopped the walk
// and after how many entered components.
struct PathWalk {
    PathObstacle obstacle;
    std::size_t entered = 0;
    UniqueFd parent;
    std::string leaf;
};

PathWalk walk_to_parent(int root, std::string_view path, const FolderStop& stop_at) {
    PathWalk walk;
    const std::vector<std::string_view> components = path_components(path);
    if (components.empty()) {
        walk.obstacle.block = PathBlock::Missing;
        return walk;
    }
    // The last component is left out and never opened here. For "a/b/c" with a link at b, the walk
    // enters a, then stops with entered == 1 and an obstacle naming "a/b".
    for (std::size_t i = 0; i + 1 < components.size(); ++i, ++walk.entered) {
        const int dir = walk.parent ? walk.parent.get() : root;
        const std::string_view leading = path.substr(0, static_cast<std::size_t>(components[i].end() - path.data()));
        auto next = open_leading_folder(dir, std::string(components[i]).c_str());
        if (!next) {
            walk.obstacle = {next.error(), std::string(leading)};
            return walk;
        }
        // Asked once the folder is open but before it counts as entered, so a stop here leaves it
        // out of `entered`.
        if (stop_at && stop_at(next->get(), leading)) {
            walk.obstacle = {PathBlock::NestedRepository, std::string(leading)};
            return walk;
        }
        walk.parent = std::move(*next);
    }
    // A path of one component enters no folder, so the root is duplicated: the result then owns
    // its descriptor in every case, and closing it leaves the caller's root open.
    if (!walk.parent) walk.parent = UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!walk.parent) walk.obstacle.block = PathBlock::Failed;
    walk.leaf = std::string(components.back());
    return walk;
}

}  // namespace

// A link and a file in a leading position are reported alike, as BeyondLink. No stop function is
// passed, so a nested repository does not end this walk.
std::expected<PathParent, LeadingFailure> open_path_parent(int root, std::string_view path) {
    PathWalk walk = walk_to_parent(root, path, {});
    switch (walk.obstacle.block) {
        case PathBlock::None: return PathParent{std::move(walk.parent), std::move(walk.leaf)};
        case PathBlock::Missing: return std::unexpected(LeadingFailure{LeadingStop::Missing, walk.entered});
        case PathBlock::Link:
        case PathBlock::File: return std::unexpected(LeadingFailure{LeadingStop::BeyondLink, walk.entered});
        default: return std::unexpected(LeadingFailure{LeadingStop::Failed, walk.entered});
    }
}

// Only the leading folders are examined: a result without an obstacle does not say that the last
// component exists.
PathObstacle first_obstacle(int root, std::string_view path, const FolderStop& stop_at) {
    return walk_to_parent(root, path, stop_at).obstacle;
}

std::optional<struct stat> lstat_beneath(int root, std::string_view path) {
    auto parent = open_path_parent(root, path);
    if (!parent) return std::nullopt;
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// Unlike lstat_beneath, this follows a link in the last component; links in the leading ones still
// stop the walk.
std::optional<struct stat> stat_beneath(int root, std::string_view path) {
    auto parent = open_path_parent(root, path);
    if (!parent) return std::nullopt;
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, 0) != 0) return std::nullopt;
    return st;
}

UniqueFd open_regular_file_at(int dir, const char* name) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked on the open
    // descriptor, so a file swapped for something else meanwhile is refused all the same.
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    // Reads of a regular file never block; blocking mode keeps plain read loops simple.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

UniqueFd open_regular_file_beneath(int root, std::string_view path) {
    auto parent = open_path_parent(root, path);
    if (!parent) return UniqueFd();
    return open_regular_file_at(parent->dir.get(), parent->leaf.c_str());
}

std::optional<std::string> read_link_at(int dir, const char* name) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
        if (n < 0) return std::nullopt;
        // readlinkat cuts a long target short without an error, so a completely filled buffer may
        // hold only part of it and is retried four times larger.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        // The buffer grows from 256 through 1024 and 4096 up to 1048576 bytes; a target that fills
        // even that is given up.
        if (target.size() >= (1u << 20)) return std::nullopt;
        target.resize(target.size() * 4);
    }
}

std::optional<std::string> read_link_beneath(int root, std::string_view path) {
    auto parent = open_path_parent(root, path);
    if (!parent) return std::nullopt;
    return read_link_at(parent->dir.get(), parent->leaf.c_str());
}

}  // namespace git_logic::safe_paths
