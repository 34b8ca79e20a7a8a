#pragma once
// Commit objects written without moving any reference: a rewrite stays invisible until the
// branch is moved on purpose (update_branch_reference).
#include <git2.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git_logic/commits/commit_signature.hpp"
#include "shared_contracts/command_args.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// A commit of `tree_id` with the parents in the given order (none: a root commit) and the
// text of format_commit_message. A missing author or committer is the identity git would use
// (commit_identity).
shared_contracts::Result<shared_contracts::ObjectId> create_unreferenced_commit(
    git_repository* repository, const shared_contracts::ObjectId& tree_id,
    std::span<const shared_contracts::ObjectId> parent_ids, const shared_contracts::CommitMessage& message,
    const std::optional<CommitSignature>& author, const std::optional<CommitSignature>& committer);

// The same with a message written byte for byte as given (a replayed commit keeps its own
// text, line breaks and encoding) and its encoding header, when it has one.
shared_contracts::Result<shared_contracts::ObjectId> create_unreferenced_commit_raw(
    git_repository* repository, const shared_contracts::ObjectId& tree_id,
    std::span<const shared_contracts::ObjectId> parent_ids, std::string_view raw_message,
    const std::optional<std::string>& message_encoding, const std::optional<CommitSignature>& author,
    const std::optional<CommitSignature>& committer);

}  // namespace git_logic::commits
