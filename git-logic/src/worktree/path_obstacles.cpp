/*
 * Path rules on text alone, plus a walk below the working tree's root for what blocks a path;
 * nested repositories are tested here only when an index source is given.
 */
#include "git_logic/worktree/path_obstacles.hpp"

#include "git_logic/worktree/page_path_check.hpp"

namespace git_logic::worktree {

bool is_removable_path(std::string_view path) {
    // An empty component is no name of its own: "/x" and "a//b" are never taken for "x" and "a/b".
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos)
        return false;
    const std::vector<std::string_view> components = path_components(path);
    if (components.empty()) return false;
    for (const std::string_view component : components)
        if (component == "." || component == ".." || is_git_dir_name(component)) return false;
    return true;
}

PathObstacle what_stands_in_the_way(int root, std::string_view path, const IndexSource& index) {
    if (!index) return safe_paths::first_obstacle(root, path);
    return safe_paths::first_obstacle(root, path, [&](int folder, std::string_view leading) {
        return is_untracked_nested_repository(folder, leading, index);
    });
}

// The character after the prefix must be a slash: "a/b" is below "a", "ab" is not. Testing for
// equal sizes first keeps that index in range.
bool is_at_or_below(std::string_view folder, std::string_view path) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace git_logic::worktree
