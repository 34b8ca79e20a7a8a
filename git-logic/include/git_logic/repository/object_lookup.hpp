#pragma once
// Looking up objects by id with the failure as a BackendError.
#include <git2.h>

#include <optional>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::repository {

inline shared_contracts::Result<TreeHandle> lookup_tree(git_repository* repository, const shared_contracts::ObjectId& id) {
    git_tree* raw = nullptr;
    const git_oid oid = id.to_git_oid();
    if (const int rc = git_tree_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(shared_contracts::BackendError::from_git_error(rc));
    return TreeHandle(raw);
}

// HEAD's tree; none on an unborn branch or when HEAD cannot be read.
inline TreeHandle head_tree_or_none(git_repository* repository) {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repository) < 0) {
        git_error_clear();
        return {};
    }
    const ReferenceHandle head(raw_head);
    git_object* raw_tree = nullptr;
    if (git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE) < 0) {
        git_error_clear();
        return {};
    }
    return TreeHandle(reinterpret_cast<git_tree*>(raw_tree));
}

// One tree entry: its object and its mode.
struct TreeEntryAt {
    git_oid id{};
    git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
    bool is_folder() const { return mode == GIT_FILEMODE_TREE; }
    // A file or a symbolic link (not a folder, not a submodule).
    bool is_blob() const { return mode != GIT_FILEMODE_TREE && mode != GIT_FILEMODE_COMMIT; }
    friend bool operator==(const TreeEntryAt& a, const TreeEntryAt& b) {
        return a.mode == b.mode && git_oid_equal(&a.id, &b.id);
    }
};

// The entry at `path` (any depth) of `tree`; nothing when there is none, or no tree.
inline std::optional<TreeEntryAt> tree_entry_at(const git_tree* tree, const char* path) {
    if (tree == nullptr) return std::nullopt;
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeEntryAt at{*git_tree_entry_id(raw), git_tree_entry_filemode(raw)};
    git_tree_entry_free(raw);
    return at;
}

}  // namespace git_logic::repository
