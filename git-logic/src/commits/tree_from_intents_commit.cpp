/*
 * Turns a list of file intents into a commit on top of a base tree. The intents are first resolved
 * into tree modifications, these are applied to the base tree to give a new tree, and that tree is
 * wrapped in a commit. The first stage that fails ends the chain, and its error is returned.
 */
#include <fmt/format.h>

#include "git_logic/commits/tree_from_intents.hpp"
#include "git_logic/commits/unreferenced_commit.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::commits {

using sequencer::ConflictFileRecords;
using repository::write_ops_logger;

shared_contracts::Result<shared_contracts::ObjectId> create_commit_from_file_modifications(
    git_repository* repository, const shared_contracts::ObjectId& base_tree_id,
    std::span<const shared_contracts::ObjectId> parent_ids, const shared_contracts::CommitMessage& message,
    std::span<const shared_contracts::FileModificationIntent> intents, const std::optional<CommitSignature>& author,
    const ConflictFileRecords* conflict_records) {
    write_ops_logger().info("Creating commit with {} file modifications from base tree {}", intents.size(), base_tree_id);
    const git_oid base_oid = base_tree_id.to_git_oid();
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repository, &base_oid); rc < 0) {
        return std::unexpected(
            shared_contracts::with_context("Failed to find base tree", shared_contracts::git_error_to_string(rc)));
    }
    // The handle keeps the tree alive while the intents are resolved against it;
    // create_modified_tree takes the id instead and looks the tree up itself.
    repository::TreeHandle base_tree(raw_tree);

    auto modifications = process_file_modification_intents(repository, base_tree.get(), intents, conflict_records);
    if (!modifications) return std::unexpected(std::move(modifications.error()));
    write_ops_logger().info("Applying {} tree modifications", modifications->size());

    auto tree_id = create_modified_tree(repository, base_tree_id, *modifications);
    if (!tree_id) return std::unexpected(std::move(tree_id.error()));

    // The author may be given by the caller, but no committer is passed, so the committer is
    // filled in from the identity found for that role.
    auto commit_id = create_unreferenced_commit(repository, *tree_id, parent_ids, message, author, std::nullopt);
    if (!commit_id) return std::unexpected(std::move(commit_id.error()));
    write_ops_logger().info("Successfully created unreferenced commit {}", *commit_id);
    return *commit_id;
}

}  // namespace git_logic::commits
