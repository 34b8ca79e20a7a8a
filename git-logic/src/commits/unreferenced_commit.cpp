/*
 * Writes commit objects without moving a branch or another reference; the caller gets the id and
 * decides what becomes of it. The variant for structured messages formats the text and passes it
 * to the raw variant, which looks up the tree and the parents, settles author and committer and
 * rejects texts with a nul byte. These checks come before the write, so a request they reject
 * leaves no commit object behind.
 */
#include "git_logic/commits/unreferenced_commit.hpp"

#include <fmt/format.h>

#include <vector>

#include "git_logic/commits/commit_identity.hpp"
#include "git_logic/commits/commit_message.hpp"
#include "git_logic/commits/commit_object.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::commits {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

// The given signature, else the identity git would sign the role with.
Result<SignatureHandle> signature_or_default(git_repository* repository, const std::optional<CommitSignature>& given,
                                             IdentityRole role) {
    // A given signature makes the role irrelevant; the role matters only for the identity lookup
    // below, whose failure is passed on.
    if (given) return to_git_signature(*given);
    auto found = commit_identity(repository, role);
    if (!found) return std::unexpected(std::move(found.error()));
    return to_git_signature(*found);
}

}  // namespace

// An empty `parent_ids` gives a root commit. Author and committer are settled separately, so a
// given author does not become the committer as well.
Result<ObjectId> create_unreferenced_commit_raw(git_repository* repository, const ObjectId& tree_id,
                                                std::span<const ObjectId> parent_ids, std::string_view raw_message,
                                                const std::optional<std::string>& message_encoding,
                                                const std::optional<CommitSignature>& author,
                                                const std::optional<CommitSignature>& committer) {
    // The tree and every parent must exist with their kinds, as git_commit_create checks.
    git_tree* raw_tree = nullptr;
    const git_oid tree_oid = tree_id.to_git_oid();
    // commit_object_bytes gets only the id, so this lookup is what catches a missing tree or the
    // id of another kind of object.
    if (const int rc = git_tree_lookup(&raw_tree, repository, &tree_oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::TreeHandle tree(raw_tree);

    auto author_sig = signature_or_default(repository, author, IdentityRole::Author);
    if (!author_sig) return std::unexpected(author_sig.error());
    auto committer_sig = signature_or_default(repository, committer, IdentityRole::Committer);
    if (!committer_sig) return std::unexpected(committer_sig.error());

    std::vector<git_oid> parent_oids;
    parent_oids.reserve(parent_ids.size());
    for (const ObjectId& parent_id : parent_ids) {
        git_commit* raw_parent = nullptr;
        const git_oid parent_oid = parent_id.to_git_oid();
        const int rc = git_commit_lookup(&raw_parent, repository, &parent_oid);
        if (rc < 0)
            return std::unexpected(shared_contracts::with_context(
                fmt::format("Failed to find parent commit: {}", parent_id), shared_contracts::git_error_to_string(rc)));
        // The parent is released at once, since the lookup was only to prove that the commit
        // exists. The ids keep the caller's order, so the first one stays the first parent.
        git_commit_free(raw_parent);
        parent_oids.push_back(parent_oid);
    }

    constexpr std::string_view kCreateContext = "Failed to create unreferenced commit";
    // The message is a view that can hold any bytes, so a nul has to be looked for explicitly.
    if (raw_message.find('\0') != std::string_view::npos)
        return std::unexpected(shared_contracts::with_context(
            kCreateContext, "data contained a nul byte that could not be represented as a string"));
    // The encoding is handed on as a C string, which a nul byte would cut short.
    if (message_encoding && message_encoding->find('\0') != std::string::npos)
        return std::unexpected(shared_contracts::with_context(
            kCreateContext, "data contained a nul byte that could not be represented as a string"));

    const auto written = write_commit_object(
        repository,
        commit_object_bytes(tree_oid, parent_oids, *author_sig->get(), *committer_sig->get(),
                            message_encoding ? message_encoding->c_str() : nullptr, raw_message),
        kCreateContext);
    if (!written) return std::unexpected(written.error());
    const ObjectId& id = *written;
    write_ops_logger().info("Created unreferenced commit: {}", id);
    return id;
}

// Formats the message and names no encoding. The formatted text is a temporary that lives until
// the call has returned, so the view the raw variant takes of it stays valid.
Result<ObjectId> create_unreferenced_commit(git_repository* repository, const ObjectId& tree_id,
                                            std::span<const ObjectId> parent_ids,
                                            const shared_contracts::CommitMessage& message,
                                            const std::optional<CommitSignature>& author,
                                            const std::optional<CommitSignature>& committer) {
    return create_unreferenced_commit_raw(repository, tree_id, parent_ids, format_commit_message(message),
                                          std::nullopt, author, committer);
}

}  // namespace git_logic::commits
