#pragma once
// Who a new commit names as its author and committer, found where `git commit` looks: the
// GIT_AUTHOR_* / GIT_COMMITTER_* environment variables, then author.* / committer.* and user.*
// in the configuration, then EMAIL for the e-mail. Nothing is guessed from the system: without a
// name and an e-mail the commit is refused with a text that says how to set them.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/commits/commit_signature.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::commits {

enum class IdentityRole { Author, Committer };

// The identity of the role, signed at GIT_AUTHOR_DATE / GIT_COMMITTER_DATE when set (git's raw
// "<seconds> <zone>" with or without "@", ISO 8601 and RFC 2822 forms), else now in the local zone.
shared_contracts::Result<CommitSignature> commit_identity(git_repository* repository, IdentityRole role);

// Fails as commit_identity does, without building the signature: operations that write commits
// call it while preparing, so a missing identity stops them before anything is written.
shared_contracts::Result<void> require_commit_identity(git_repository* repository, IdentityRole role);

// A date of the forms commit_identity accepts, as seconds and zone; nothing when unreadable.
// A date without a zone is read in the local time zone.
struct ParsedDate {
    std::int64_t seconds = 0;
    int offset_minutes = 0;
};
std::optional<ParsedDate> parse_identity_date(std::string_view text);

}  // namespace git_logic::commits
