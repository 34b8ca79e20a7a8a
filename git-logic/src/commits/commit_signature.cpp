/*
 * Converts signatures between libgit2's form and the program's own, which owns its strings. The
 * author of an existing commit can be read and turned back into a libgit2 signature without losing
 * the sign of a zero offset.
 */
#include "git_logic/commits/commit_signature.hpp"

namespace git_logic::commits {

using shared_contracts::BackendError;
using shared_contracts::Result;

CommitSignature signature_from_git(const git_signature& signature) {
    CommitSignature copy;
    copy.name = signature.name ? signature.name : "";
    copy.email = signature.email ? signature.email : "";
    copy.time_seconds = static_cast<std::int64_t>(signature.when.time);
    copy.offset_minutes = signature.when.offset;
    // Whatever is not '-' is stored as '+', so the sign has just two values from here on.
    copy.sign = signature.when.sign == '-' ? '-' : '+';
    return copy;
}

Result<CommitSignature> read_commit_author(git_repository* repository, const shared_contracts::ObjectId& commit_id) {
    git_commit* raw = nullptr;
    const git_oid oid = commit_id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::CommitHandle commit(raw);
    // The author belongs to the commit, so it is copied before the handle releases that commit on
    // return.
    const git_signature* author = git_commit_author(commit.get());
    if (author == nullptr) return std::unexpected(BackendError::generic("Commit has no author signature"));
    return signature_from_git(*author);
}

Result<SignatureHandle> to_git_signature(const CommitSignature& signature) {
    git_signature* raw = nullptr;
    // libgit2 validates here: an empty name or email, or one holding angle brackets, makes this
    // fail.
    const int rc = git_signature_new(&raw, signature.name.c_str(), signature.email.c_str(),
                                     static_cast<git_time_t>(signature.time_seconds), signature.offset_minutes);
    if (rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    // git_signature_new cannot express "-0000"; the sign is kept for that one case.
    if (signature.offset_minutes == 0 && signature.sign == '-') raw->when.sign = '-';
    return SignatureHandle(raw);
}

}  // namespace git_logic::commits
