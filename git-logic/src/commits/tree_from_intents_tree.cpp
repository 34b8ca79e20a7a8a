/*
 * Applies a list of path changes to a Git tree and writes the result as a new tree. A builder for
 * the root holds the pending state; a change below a folder opens that folder's subtree in a
 * builder of its own, recurses, writes the subtree and puts its new id into the parent. Written
 * Git objects do not change, so each changed folder on the path gets a new tree while untouched
 * entries keep their ids. Removals run before insertions, and the root is written once, at the
 * end.
 */
#include "git_logic/commits/tree_from_intents_tree.hpp"

#include "git_logic/worktree/path_obstacles.hpp"

#include <fmt/format.h>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::commits {

using repository::write_ops_logger;
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;
using TreeHandle = repository::TreeHandle;
using TreeBuilderHandle = repository::GitHandle<git_treebuilder, git_treebuilder_free>;

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

bool is_tree(const git_tree_entry* entry) { return git_tree_entry_filemode(entry) == GIT_FILEMODE_TREE; }

// A builder on the existing subtree `entry` names.
Result<TreeBuilderHandle> builder_on_subtree(git_repository* repository, const git_tree_entry* entry,
                                             std::string_view lookup_context, std::string_view builder_context) {
    // The tree only seeds the builder and is released on return, while the builder passes to the
    // caller. The two context texts let a failed lookup and a failed builder be told apart.
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repository, git_tree_entry_id(entry)); rc < 0) {
        return std::unexpected(git_failure(rc, lookup_context));
    }
    TreeHandle tree(raw_tree);
    git_treebuilder* raw_builder = nullptr;
    if (const int rc = git_treebuilder_new(&raw_builder, repository, tree.get()); rc < 0) {
        return std::unexpected(git_failure(rc, builder_context));
    }
    return TreeBuilderHandle(raw_builder);
}

}  // namespace

std::vector<std::string_view> split_tree_path(std::string_view path) { return worktree::path_components(path); }

// Puts `id` at the path named by `components`, creating missing folders and replacing an entry
// already there. For src/a/b.c it opens src, then a, inserts b.c into a, and on the way back
// writes a into src and src into the caller's builder. That builder is changed but not written;
// writing it is up to the caller. `full_path` serves only error texts.
Result<void> insert_tree_entry_recursive(git_repository* repository, git_treebuilder* builder,
                                         std::span<const std::string_view> components, const git_oid& id,
                                         std::uint32_t mode, std::string_view full_path) {
    // No components means nothing to insert, which is reported as success.
    if (components.empty()) return {};
    // A component is a view into the path without a terminating nul, so the C calls need a copy as
    // a string.
    const std::string name(components.front());
    if (components.size() == 1) {
        if (const int rc = git_treebuilder_insert(nullptr, builder, name.c_str(), &id, static_cast<git_filemode_t>(mode));
            rc < 0) {
            return std::unexpected(git_failure(rc, fmt::format("Failed to insert tree entry'{}' with file mode {}", full_path, mode)));
        }
        return {};
    }

    TreeBuilderHandle child;
    // A file standing where the path needs a folder gives way to the folder, as `git add` of a
    // file below a folder that replaced a file drops the file from the index.
    if (const git_tree_entry* existing = git_treebuilder_get(builder, name.c_str());
        existing == nullptr || !is_tree(existing)) {
        git_treebuilder* raw_builder = nullptr;
        // A null source gives an empty builder, so nothing of a replaced file is carried over.
        if (const int rc = git_treebuilder_new(&raw_builder, repository, nullptr); rc < 0) {
            return std::unexpected(git_failure(rc, fmt::format("Failed to create tree builder for new directory '{}'", name)));
        }
        child.reset(raw_builder);
    } else {
        auto opened = builder_on_subtree(repository, existing, fmt::format("Failed to find existing tree for directory '{}'", name),
                                         fmt::format("Failed to create tree builder for directory '{}'", name));
        if (!opened) return std::unexpected(std::move(opened.error()));
        child = std::move(*opened);
    }

    // The child must be filled before it is written, because a tree's id is the hash of its
    // content.
    if (auto inserted = insert_tree_entry_recursive(repository, child.get(), components.subspan(1), id, mode, full_path);
        !inserted) {
        return inserted;
    }
    git_oid written;
    if (const int rc = git_treebuilder_write(&written, child.get()); rc < 0) {
        return std::unexpected(git_failure(rc, fmt::format("Failed to write sub-tree for directory '{}'", name)));
    }
    // A tree holds one entry per name, so this replaces the folder's former entry or the file that
    // stood in its place.
    if (const int rc = git_treebuilder_insert(nullptr, builder, name.c_str(), &written, GIT_FILEMODE_TREE); rc < 0) {
        return std::unexpected(git_failure(rc, fmt::format("Failed to insert directory '{}' into parent tree", name)));
    }
    return {};
}

// Takes a path out of the tree and tells whether anything was removed. False means that the entry
// or one of its folders is missing; then nothing is written and the builders above stay as they
// were. A folder left without entries is removed from its parent too, and this repeats upwards:
// removing docs/a/x.txt, the only file below docs, drops a and then docs.
Result<bool> remove_tree_entry_recursive(git_repository* repository, git_treebuilder* builder,
                                         std::span<const std::string_view> components, std::string_view full_path) {
    if (components.empty()) return false;
    const std::string name(components.front());
    const git_tree_entry* existing = git_treebuilder_get(builder, name.c_str());
    if (components.size() == 1) {
        if (existing == nullptr) {
            write_ops_logger().debug("File '{}' not found in tree, skipping removal", full_path);
            return false;
        }
        if (const int rc = git_treebuilder_remove(builder, name.c_str()); rc < 0) {
            return std::unexpected(git_failure(rc, fmt::format("Failed to remove tree entry '{}'", full_path)));
        }
        return true;
    }
    if (existing == nullptr) return false;
    // Unlike an insertion, which replaces a file standing in the way, a removal through a file is
    // an error.
    if (!is_tree(existing)) {
        return std::unexpected(
            BackendError::generic(fmt::format("Path component '{}' in '{}' is not a directory", name, full_path)));
    }
    auto opened = builder_on_subtree(repository, existing, fmt::format("Failed to find subtree for '{}'", name),
                                     fmt::format("Failed to create builder for subtree '{}'", name));
    if (!opened) return std::unexpected(std::move(opened.error()));
    TreeBuilderHandle child = std::move(*opened);

    auto removed = remove_tree_entry_recursive(repository, child.get(), components.subspan(1), full_path);
    // Nothing changed below, so this folder keeps its present tree id and need not be written
    // again. Errors take the same way out.
    if (!removed || !*removed) return removed;

    // The count is taken after the removal below, so 0 means that the removed entry was the last
    // one. Git does not track empty folders, hence the folder's own entry goes instead of being
    // updated.
    if (git_treebuilder_entrycount(child.get()) != 0) {
        git_oid written;
        if (const int rc = git_treebuilder_write(&written, child.get()); rc < 0) {
            return std::unexpected(git_failure(rc, fmt::format("Failed to write modified subtree for '{}'", name)));
        }
        if (const int rc = git_treebuilder_insert(nullptr, builder, name.c_str(), &written, GIT_FILEMODE_TREE); rc < 0) {
            return std::unexpected(git_failure(rc, fmt::format("Failed to update subtree for '{}'", name)));
        }
    } else if (const int rc = git_treebuilder_remove(builder, name.c_str()); rc < 0) {
        return std::unexpected(git_failure(rc, fmt::format("Failed to remove empty directory '{}'", name)));
    }
    return true;
}

Result<bool> remove_path_from_tree(git_repository* repository, git_treebuilder* root, std::string_view path) {
    const std::vector<std::string_view> components = split_tree_path(path);
    return remove_tree_entry_recursive(repository, root, components, path);
}

// Builds the new tree from the base and returns its id; the base tree itself stays as it is. The
// two passes matter for swaps: if a is renamed to b and b to a, both old paths go first and both
// files are inserted afterwards. Handled one by one, the second rename's removal of b would delete
// the entry the first had just inserted.
Result<ObjectId> create_modified_tree(git_repository* repository, const ObjectId& base_tree_id,
                                      std::span<const TreeModification> modifications) {
    write_ops_logger().debug("Creating modified tree from {} tree modifications", modifications.size());
    const git_oid base_oid = base_tree_id.to_git_oid();
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repository, &base_oid); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    TreeHandle base_tree(raw_tree);
    git_treebuilder* raw_builder = nullptr;
    if (const int rc = git_treebuilder_new(&raw_builder, repository, base_tree.get()); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    TreeBuilderHandle root(raw_builder);

    // Every removal first (the removed paths and the earlier paths of renames), then every
    // insertion: a file and a folder trading places give the same tree in any order.
    for (const TreeModification& modification : modifications) {
        const std::string* removed_path = nullptr;
        if (const auto* remove = std::get_if<tree_modification::Remove>(&modification)) removed_path = &remove->path;
        else if (const auto& upsert = std::get<tree_modification::Upsert>(modification); upsert.old_path)
            removed_path = &*upsert.old_path;
        // An upsert without an earlier path has nothing to remove, as its insertion replaces an
        // entry of the same name by itself.
        if (removed_path == nullptr) continue;
        // Only an error stops the work. The returned flag is not looked at, so removing a path
        // that the base lacks is accepted.
        if (auto removed = remove_path_from_tree(repository, root.get(), *removed_path); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
    }
    // By now a folder whose files were all removed is gone, so a file can take its name. In the
    // opposite order, removing x/y after inserting a file x would fail, because x would no longer
    // be a folder.
    for (const TreeModification& modification : modifications) {
        const auto* upsert = std::get_if<tree_modification::Upsert>(&modification);
        if (upsert == nullptr) continue;
        const std::vector<std::string_view> components = split_tree_path(upsert->path);
        const git_oid id = upsert->id.to_git_oid();
        // A top-level file goes straight into the root builder; deeper paths need their subtrees
        // opened and rewritten.
        if (components.size() == 1) {
            const std::string name(components.front());
            if (const int rc = git_treebuilder_insert(nullptr, root.get(), name.c_str(), &id,
                                                      static_cast<git_filemode_t>(upsert->mode));
                rc < 0) {
                return std::unexpected(git_failure(rc, fmt::format("Failed to insert tree entry '{}'", name)));
            }
        } else if (auto inserted =
                       insert_tree_entry_recursive(repository, root.get(), components, id, upsert->mode, upsert->path);
                   !inserted) {
            return std::unexpected(std::move(inserted.error()));
        }
    }

    write_ops_logger().debug("Writing modified tree");
    git_oid written;
    // Changed subtrees were written during the insertions and removals, but the root has existed
    // only in its builder until now.
    if (const int rc = git_treebuilder_write(&written, root.get()); rc < 0) {
        return std::unexpected(git_failure(rc, "Failed to write modified tree"));
    }
    const ObjectId tree_id = ObjectId::from_git_oid(written);
    write_ops_logger().info("Successfully created tree {} from tree modifications", tree_id);
    return tree_id;
}

}  // namespace git_logic::commits
