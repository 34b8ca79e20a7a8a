/*
 * Applies a stash entry to the working tree in the one case that needs no merge: HEAD is still the
 * commit the entry was made on. The changes are then simply the diff from the base tree to the
 * stashed tree. Every precondition is checked before the first file is written, with the index
 * lock taken ahead of the diff. From the first write on, errors go through the undo, which is
 * dropped only once the new index is installed.
 */
#include "git_logic/worktree/stash_apply.hpp"

#include <fmt/format.h>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/tree_writes.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

Result<void> apply_stash_on_its_base(git_repository* repository, const ObjectId& stash) {
    git_commit* raw = nullptr;
    const git_oid stash_oid = stash.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repository, &stash_oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    const repository::CommitHandle entry(raw);
    // A stash commit has the base and the saved index as parents, and a third one when it holds
    // untracked files. Those are not in the stashed tree, so applying it would silently leave them
    // out.
    if (git_commit_parentcount(entry.get()) > 2)
        return std::unexpected(BackendError::generic("the stashed changes hold untracked files"));
    git_commit* raw_base = nullptr;
    if (const int rc = git_commit_parent(&raw_base, entry.get(), 0); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    const repository::CommitHandle base(raw_base);
    auto head = resolve_head_commit(repository);
    if (!head) return std::unexpected(std::move(head.error()));
    // With HEAD equal to the base, HEAD has no changes of its own that would have to be merged
    // with the stashed ones.
    if (*head != ObjectId::from_git_oid(*git_commit_id(base.get())))
        return std::unexpected(BackendError::generic(
            fmt::format("the stashed changes were made on commit {}, not on HEAD", ObjectId::from_git_oid(*git_commit_id(base.get())).short_hex())));
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, base.get()); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    const repository::TreeHandle base_tree(raw_tree);
    // raw_tree can be reused because base_tree already owns the first tree.
    if (const int rc = git_commit_tree(&raw_tree, entry.get()); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    const repository::TreeHandle stashed_tree(raw_tree);

    // Taken before the plan, so other Git commands that honour the lock can't change the index
    // between the check and the install.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto changes = tree_changes(repository, base_tree.get(), stashed_tree.get());
    if (!changes) return std::unexpected(std::move(changes.error()));
    // An entry whose tree equals its base is a success with nothing written.
    if (changes->empty()) return {};
    std::vector<std::string> paths;
    for (const TreeChange& change : *changes) paths.push_back(change.path);
    if (const int rc = worktree::plan_safe_checkout(repository, stashed_tree.get(), base_tree.get(), paths); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    auto writer = worktree::WorktreeWriter::open(repository);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // The entry may change .gitattributes itself, so attributes come from the tree being written.
    writer->take_attributes_from(stashed_tree.get());
    // The files match the base tree where the entry changes them (the plan above): a failure
    // writes them back from it.
    writer->record_undo(base_tree.get());
    // Every error return from here until drop_undo has to use this, or files already written would
    // stay behind.
    const auto failed = [&](const BackendError& error) {
        return std::unexpected(
            writer->undo_after(error, "The index is unchanged; `git checkout stash@{0} -- <path>` restores the rest"));
    };
    if (auto written = worktree::write_tree_side(*writer, *changes, worktree::TreeSide::New, nullptr, nullptr); !written)
        return failed(written.error());
    // As `git stash apply`: the index stays HEAD's, but a file the entry added is staged.
    auto root = worktree::open_worktree_root(repository);
    if (!root) return failed(root.error());
    for (const TreeChange& change : *changes) {
        // Keeps additions only: old mode 0 with new mode 0100644 is staged, while 0100644 to
        // 0100755 or a deletion stays an unstaged change.
        if (change.old_mode != 0 || change.new_mode == 0) continue;
        struct stat none {};
        // A failed lstat does not stop the apply; the entry is built from zeroed stat data
        // instead.
        const auto st = worktree::lstat_beneath(root->get(), change.path);
        const git_index_entry added =
            worktree::written_index_entry(change.path.c_str(), change.new_id, change.new_mode, st ? *st : none);
        if (const int rc = git_index_add(lock->index(), &added); rc < 0)
            return failed(shared_contracts::git_error_with_context(rc, "Failed to add path to index"));
    }
    // Installing is the last step that can fail, so the undo record is kept until after it.
    if (auto staged = lock->stage(); !staged) return failed(staged.error());
    if (auto installed = lock->install(); !installed) return failed(installed.error());
    writer->drop_undo();
    write_ops_logger().info("Applied the stashed changes {} ({} paths)", stash.short_hex(), changes->size());
    return {};
}

}  // namespace git_logic::worktree
