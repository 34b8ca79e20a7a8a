#pragma once
// Opening repositories for every reader and writer of the engine: exactly the given path,
// never a search in parent folders. One handle per job, used by one thread.
#include <expected>
#include <string>
#include <string_view>

#include "git_logic/read_ops/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::read_ops {

// The repository whose Git directory or working directory is exactly `path`, or the libgit2
// failure. A path that is not valid UTF-8 is refused before libgit2 is called.
std::expected<RepositoryHandle, shared_contracts::GitError> open_repository(std::string_view path);

// The path with every trailing "/" removed ("/" alone stays "/"). Only "/" separates components
// here: "\" is an ordinary file-name byte and is kept as it is.
std::string normalize_path_separators(std::string_view text);

}  // namespace git_logic::read_ops
