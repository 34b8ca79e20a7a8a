#pragma once
// The working tree's view of the paths below it: the walk of safe_paths/beneath.hpp (whose names
// are taken in here), stopped at nested repositories by git's rule, and the paths a removal or a
// write may take.
#include <string_view>

#include "git_logic/safe_paths/beneath.hpp"
#include "git_logic/worktree/nested_repository.hpp"

namespace git_logic::worktree {

using safe_paths::LeadingFailure;
using safe_paths::LeadingStop;
using safe_paths::PathBlock;
using safe_paths::PathObstacle;
using safe_paths::PathParent;
using safe_paths::UniqueFd;
using safe_paths::folder_of;
using safe_paths::lstat_beneath;
using safe_paths::open_folder;
using safe_paths::open_leading_folder;
using safe_paths::open_path_parent;
using safe_paths::open_regular_file_at;
using safe_paths::open_regular_file_beneath;
using safe_paths::open_worktree_root;
using safe_paths::path_components;
using safe_paths::read_link_at;
using safe_paths::read_link_beneath;
using safe_paths::stat_beneath;
using safe_paths::write_all;

// What stands in the way of `path`'s leading folders below `root`, entered from the root one
// component at a time with openat(O_DIRECTORY | O_NOFOLLOW). With `index` given, a leading
// folder that is a nested repository by git's rule (is_untracked_nested_repository, decided from
// that index) stops the walk too.
PathObstacle what_stands_in_the_way(int root, std::string_view path, const IndexSource& index = {});

// A path a removal or a write may take: it names an entry below the working-tree root (not the
// root itself through "" or "."), never climbs out ("..") and never enters a Git directory.
bool is_removable_path(std::string_view path);

// Whether `path` is `folder` or lies inside it ("/"-separated).
bool is_at_or_below(std::string_view folder, std::string_view path);

}  // namespace git_logic::worktree
