#pragma once
// Signatures of new commits as plain values: name and e-mail as raw bytes (Git does not
// require UTF-8 there), the instant and the time-zone offset the commit records.
#include <git2.h>

#include <cstdint>
#include <string>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::commits {

using SignatureHandle = repository::GitHandle<git_signature, git_signature_free>;

struct CommitSignature {
    std::string name;
    std::string email;
    std::int64_t time_seconds = 0;  // Unix seconds
    int offset_minutes = 0;         // east of UTC
    char sign = '+';                // '-' keeps a "-0000" offset apart from "+0000"

    friend bool operator==(const CommitSignature&, const CommitSignature&) = default;
};

// A copy of a libgit2 signature, bytes and time zone included.
CommitSignature signature_from_git(const git_signature& signature);

// The author of a stored commit, exactly as it is written in the commit.
shared_contracts::Result<CommitSignature> read_commit_author(git_repository* repository,
                                                             const shared_contracts::ObjectId& commit_id);

// A libgit2 signature of the value (git_signature_new); a name or e-mail libgit2 refuses fails
// with the libgit2 error.
shared_contracts::Result<SignatureHandle> to_git_signature(const CommitSignature& signature);

}  // namespace git_logic::commits
