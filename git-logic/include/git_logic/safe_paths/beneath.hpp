#pragma once
// Paths below an open folder reached and read component by component: the readers' and the
// working-tree writer's one way down a path (the writer is the one that changes them). Every
// folder on the way to a path's last
// component is opened with openat(O_DIRECTORY | O_NOFOLLOW) from the folder before it, so no
// read or write of a repository-relative path ever follows a symbolic link in a leading folder
// (git treats such a path as lying "beyond a symbolic link": absent for reads, refused for
// staging, and the link replaced by a real folder when a checkout writes there).
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <git2.h>

#include "shared_contracts/error.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::safe_paths {

using shared_contracts::UniqueFd;
using shared_contracts::write_all;

// The components of a repository-relative path ("/" separated; empty components dropped).
std::vector<std::string_view> path_components(std::string_view path);

// Why a leading folder could not be entered.
enum class LeadingStop {
    Missing,     // a leading folder does not exist
    BeyondLink,  // a leading component is a symbolic link or not a folder
    Failed,      // any other error (permissions, too many open files)
};

// The folder that holds a path's last component, opened without following links, and that name.
struct PathParent {
    UniqueFd dir;
    std::string leaf;
};

struct LeadingFailure {
    LeadingStop stop;
    // How many leading components were entered before the stop (the offending one is the next).
    std::size_t entered = 0;
};

// The working directory of the repository as an open folder, or Generic "Repository has no
// working directory".
shared_contracts::Result<UniqueFd> open_worktree_root(git_repository* repository);
UniqueFd open_folder(const std::string& absolute_path);

// What stops the walk to a path's last component.
enum class PathBlock {
    None,              // every leading folder is a real folder
    Missing,           // a leading folder does not exist
    Link,              // a symbolic link (or anything else that is no file) stands where a folder
                       // belongs: a forced write or removal would reach what it points to
    File,              // a file stands where a folder belongs
    NestedRepository,  // a leading folder is a nested repository (asked for only)
    Failed,            // any other error (permissions, too many open files)
};

struct PathObstacle {
    PathBlock block = PathBlock::None;
    std::string at;  // the repository path of the leading component that stops it

    bool beyond_link_or_file() const { return block == PathBlock::Link || block == PathBlock::File; }
};

// The one step of every walk of a path's leading folders, the readers' and the writer's: the
// component `name` of the open folder `dir` opened as a real folder (openat with O_DIRECTORY |
// O_NOFOLLOW), or what stands in its way (Missing, Link, File or Failed).
std::expected<UniqueFd, PathBlock> open_leading_folder(int dir, const char* name);

// Enters every leading folder of `path` below `root`, never through a link.
std::expected<PathParent, LeadingFailure> open_path_parent(int root, std::string_view path);

// What stands in the way of `path`'s leading folders below `root`, entered from the root one
// component at a time with openat(O_DIRECTORY | O_NOFOLLOW). With `stop_at` given, a leading
// folder it answers true for (the open folder and its repository path) stops the walk as
// NestedRepository.
using FolderStop = std::function<bool(int folder, std::string_view leading)>;
PathObstacle first_obstacle(int root, std::string_view path, const FolderStop& stop_at = {});

// The folder part of a repository path ("" at the top).
inline std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// lstat of the path's last component, reached without links; nothing when it is missing or lies
// beyond a symbolic link.
std::optional<struct stat> lstat_beneath(int root, std::string_view path);

// stat of the path, following a link at its last component only; nothing when it is missing,
// dangling or lies beyond a symbolic link.
std::optional<struct stat> stat_beneath(int root, std::string_view path);

// Opens the path's last component for reading when it is a regular file (never a link, FIFO or
// device; never blocks). An invalid descriptor otherwise.
UniqueFd open_regular_file_beneath(int root, std::string_view path);
UniqueFd open_regular_file_at(int dir, const char* name);

// The target text of the symbolic link at the path; nothing when it is none.
std::optional<std::string> read_link_beneath(int root, std::string_view path);
std::optional<std::string> read_link_at(int dir, const char* name);

}  // namespace git_logic::safe_paths
