/*
 * Opens a repository from a local path, in a fixed order: the path is checked, libgit2 is started,
 * the repository is opened, and its user attributes setting is adjusted before the caller gets the
 * handle. A refused path comes back as an error before libgit2 is touched.
 */
#include "git_logic/repository/open_repository.hpp"

#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/rules/attribute_sources.hpp"

namespace git_logic::repository {

std::optional<std::string_view> local_path_refusal(std::string_view path) {
    // libgit2 takes a C string, which would end at the NUL and name a different path.
    if (path.find('\0') != std::string_view::npos)
        return "the path contains a NUL byte, which no file name on Linux can hold";
    if (!is_valid_utf8(path)) return "the path is not valid UTF-8";
    return std::nullopt;
}

std::expected<RepositoryHandle, shared_contracts::GitError> open_repository(std::string_view path) {
    if (const auto refusal = local_path_refusal(path))
        return std::unexpected(shared_contracts::GitError{std::string(*refusal), 0, -1});
    ensure_libgit2();
    const std::string owned(path);
    git_repository* raw = nullptr;
    if (const int rc = objects::open_repository_with_readers(&raw, owned.c_str()); rc < 0)
        return std::unexpected(shared_contracts::GitError::last(rc));
    rules::read_user_attributes_file_as_git(raw);
    return RepositoryHandle(raw);
}

std::string normalize_path_separators(std::string_view text) {
    // A lone "/" is kept: "/a//" becomes "/a" and "///" becomes "/".
    std::string out(text);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace git_logic::repository
