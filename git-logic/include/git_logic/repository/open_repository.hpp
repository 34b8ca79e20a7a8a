#pragma once
// Opening repositories for every reader and writer of the engine: exactly the given path,
// never a search in parent folders. One handle per job, used by one thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::repository {

// Why a folder path the page sent cannot name a folder here, or nothing when it can. A NUL byte
// ends a file name for the system: "<dir>/c\0/../x" would reach it as "<dir>/c", so such a path
// is refused whole. A path that is not valid UTF-8 is refused too (the page only sends UTF-8;
// such a text came from a file and would be listed under another spelling).
std::optional<std::string_view> local_path_refusal(std::string_view path);

// The repository whose Git directory or working directory is exactly `path`, or the libgit2
// failure. A path `local_path_refusal` refuses is refused before libgit2 is called.
std::expected<RepositoryHandle, shared_contracts::GitError> open_repository(std::string_view path);

// The path with every trailing "/" removed ("/" alone stays "/"). Only "/" separates components
// here: "\" is an ordinary file-name byte and is kept as it is.
std::string normalize_path_separators(std::string_view text);

}  // namespace git_logic::repository
