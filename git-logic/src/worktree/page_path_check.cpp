#include "git_logic/worktree/page_path_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::worktree {

bool is_git_dir_name(std::string_view component) {
    if (component.size() != 4 || component[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        const char lower = static_cast<char>(component[i] | 0x20);
        if (lower != "git"[i - 1]) return false;
    }
    return true;
}

std::optional<PathRejection> find_path_rejection(std::string_view path) {
    if (path.empty()) return PathRejection::Empty;
    if (path.find('\0') != std::string_view::npos) return PathRejection::ContainsNul;
    if (path.front() == '/') return PathRejection::Absolute;
    // Paths reach the page as UTF-8 with U+FFFD for bytes that are not UTF-8; such a path names
    // no file of its own (and may name another file whose name really holds U+FFFD).
    if (!repository::is_valid_utf8(path) || path.find(shared_contracts::kUtf8Replacement) != std::string_view::npos)
        return PathRejection::Undecodable;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // "." and "" name the folder that holds them: "." alone is the whole working tree.
        if (component.empty()) return PathRejection::EmptySegment;
        if (component == ".") return PathRejection::CurrentSegment;
        if (component == "..") return PathRejection::ParentSegment;
        if (is_git_dir_name(component)) return PathRejection::GitDirectory;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

std::string_view describe(PathRejection rejection) {
    switch (rejection) {
        case PathRejection::Empty: return "the path is empty";
        case PathRejection::ContainsNul: return "the path contains a NUL byte";
        case PathRejection::Absolute: return "the path is absolute";
        case PathRejection::EmptySegment: return "the path has an empty component";
        case PathRejection::CurrentSegment: return "the path contains a '.' component";
        case PathRejection::ParentSegment: return "the path contains a '..' component";
        case PathRejection::GitDirectory: return "the path points into the .git directory";
        case PathRejection::Undecodable:
            return "the file name is not valid UTF-8 (shown with U+FFFD); rename it with git to work on it";
    }
    return "the path is not allowed";
}

shared_contracts::Result<void> check_page_path(std::string_view path) {
    const auto rejection = find_path_rejection(path);
    if (!rejection) return {};
    return std::unexpected(shared_contracts::BackendError::generic(
        fmt::format("Invalid path '{}': {}", repository::to_utf8_lossy(path), describe(*rejection))));
}

namespace {

// The leading folder of `path` that holds a repository of its own whose files this one does not
// track (by the index as it is now), if any. The walk stops where a leading folder cannot be
// entered (a missing folder, a link: no file of the working tree is there either).
std::optional<std::string> nested_repository_holding(git_repository* repository, std::string_view path) {
    auto root = open_worktree_root(repository);
    if (!root) return std::nullopt;
    repository::IndexHandle index;
    const IndexSource current_index = [&]() -> git_index* {
        if (index) return index.get();
        git_index* raw = nullptr;
        if (git_repository_index(&raw, repository) < 0) {
            git_error_clear();
            return nullptr;
        }
        index.reset(raw);
        if (git_index_read(raw, 0) < 0) git_error_clear();
        return raw;
    };
    PathObstacle obstacle = what_stands_in_the_way(root->get(), path, current_index);
    if (obstacle.block != PathBlock::NestedRepository) return std::nullopt;
    return std::move(obstacle.at);
}

}  // namespace

shared_contracts::Result<void> check_page_path(git_repository* repository, std::string_view path,
                                               const git_tree* known) {
    if (auto checked = check_page_path(path); !checked) return checked;
    const auto nested = nested_repository_holding(repository, path);
    if (!nested || repository::tree_entry_at(known, std::string(path).c_str())) return {};
    return std::unexpected(shared_contracts::BackendError::generic(fmt::format(
        "Invalid path '{}': it lies inside the nested repository '{}' and matches no file known to this repository",
        repository::to_utf8_lossy(path), repository::to_utf8_lossy(*nested))));
}

}  // namespace git_logic::worktree
