#pragma once
// Resolving a command-line revision (an id, a branch, HEAD~3, ...) to a commit id.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"

namespace bench {

// Prints the reason on standard error and returns nothing when the revision names no commit.
std::optional<shared_contracts::ObjectId> resolve_commit(git_repository* repository, const std::string& revision);

// The repository at `path`; prints "cannot open PATH: REASON" and returns nothing when it cannot be opened.
std::optional<git_logic::repository::RepositoryHandle> open_or_report(const std::string& path);

// A page size argument; prints "page size must be a whole number: TEXT" and returns nothing when
// it is not one.
std::optional<std::uint64_t> parse_page_size(const std::string& text);

}  // namespace bench
