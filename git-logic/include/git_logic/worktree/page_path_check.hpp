#pragma once
// The one check for every repository-relative path that arrives from the page (diff requests,
// discard lists, file modification intents). Paths are raw bytes; only "/" separates components,
// so "\" is an ordinary file-name byte.
#include <optional>
#include <string_view>

#include <git2.h>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

enum class PathRejection {
    Empty,           // ""
    ContainsNul,     // a NUL byte anywhere
    Absolute,        // starts with "/"
    EmptySegment,    // an empty component ("a//b", a trailing "/")
    CurrentSegment,  // a component that is exactly "." (".", "./", "a/.", "a/./b")
    ParentSegment,   // a component that is exactly ".."
    GitDirectory,    // a component that is ".git" in any letter case
    Undecodable,     // not UTF-8, or holding U+FFFD (a name that was not UTF-8, as the page saw it)
};

// True for ".git" in any letter case (how git compares it on case-insensitive file systems).
bool is_git_dir_name(std::string_view component);

// Why the path must be refused, or nothing when it is a safe relative path.
std::optional<PathRejection> find_path_rejection(std::string_view path);

std::string_view describe(PathRejection rejection);

// Success for a safe path; otherwise Generic "Invalid path '<path>': <reason>".
shared_contracts::Result<void> check_page_path(std::string_view path);

// check_page_path for a path that names a file of the working tree, which is also refused when
// it lies inside a nested repository (is_nested_repository: a submodule's folder included)
// and this repository knows no file there: no index entry below that folder and no entry of
// `known` (a tree, when given) at the path. Such a file is the nested repository's, and git
// answers that the path "did not match any file(s) known to git".
shared_contracts::Result<void> check_page_path(git_repository* repository, std::string_view path,
                                               const git_tree* known = nullptr);

}  // namespace git_logic::worktree
