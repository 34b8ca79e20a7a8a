#pragma once
// Commit objects as bytes, written the way git_commit_create writes them (header order,
// signatures, encoding header, message as given) but with each time as the full signed 64-bit
// seconds that git keeps: libgit2 1.5 prints a signature's time cut to 32 bits unsigned, so a
// date before 1970 or from 2106 on would change. Every new commit goes through here.
#include <git2.h>

#include <span>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// "<header><name> <<email>> <seconds> <+|-><hhmm>\n"; a '-' sign with offset 0 stays "-0000".
std::string signature_line(std::string_view header, const git_signature& signature);

// tree, each parent in order, author, committer, "encoding" when given, a blank line, the message.
std::string commit_object_bytes(const git_oid& tree, std::span<const git_oid> parents, const git_signature& author,
                                const git_signature& committer, const char* message_encoding, std::string_view message);

// Stores the bytes as a commit object in the repository's object database; its id. A failure
// is the library's error after `error_context`. Commits are never signed: where commit.gpgsign
// asks for it, a warning says that this one is not (no signing program is ever run).
shared_contracts::Result<shared_contracts::ObjectId> write_commit_object(git_repository* repository,
                                                                          std::string_view bytes,
                                                                          std::string_view error_context);

}  // namespace git_logic::commits
