#pragma once
// Trees and commits from the file modification intents the user composes: per path, where the
// new content comes from. The repository's index file and working tree are never changed.
#include <optional>
#include <span>
#include <vector>

#include <git2.h>

#include "git_logic/commits/commit_signature.hpp"
#include "git_logic/commits/tree_from_intents_tree.hpp"
#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/command_args.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// Resolves each intent, in order, into one tree modification. Every path and old path is
// checked first (no absolute path, "..", ".git" or NUL); the repository must have a working
// directory.
shared_contracts::Result<std::vector<TreeModification>> process_file_modification_intents(
    git_repository* repository, const git_tree* base_tree,
    std::span<const shared_contracts::FileModificationIntent> intents,
    const sequencer::ConflictFileRecords* conflict_records);

// The commit of the base tree with the intents applied, on top of `parent_ids`; no reference moves.
shared_contracts::Result<shared_contracts::ObjectId> create_commit_from_file_modifications(
    git_repository* repository, const shared_contracts::ObjectId& base_tree_id,
    std::span<const shared_contracts::ObjectId> parent_ids, const shared_contracts::CommitMessage& message,
    std::span<const shared_contracts::FileModificationIntent> intents, const std::optional<CommitSignature>& author,
    const sequencer::ConflictFileRecords* conflict_records);

}  // namespace git_logic::commits
