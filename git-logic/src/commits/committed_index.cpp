#include "git_logic/commits/committed_index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::commits {

using worktree::IndexLock;
using worktree::index_not_installed;
using refs::update_branch_reference;
using refs::update_head_reference;
using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

// The path is there, reached without following a symbolic link in a leading folder.
bool exists_in_workdir(const std::filesystem::path& workdir, const std::string& path) {
    const worktree::UniqueFd root = worktree::open_folder(workdir.string());
    return root && worktree::lstat_beneath(root.get(), path).has_value();
}

struct TreeEntryValue {
    git_oid id;
    std::uint32_t mode;
};

// The blob or gitlink the tree holds at `path`; nothing for no entry or a directory.
std::optional<TreeEntryValue> entry_at(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    repository::TreeEntryHandle entry(raw);
    const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
    if (mode == kModeTree) return std::nullopt;
    return TreeEntryValue{*git_tree_entry_id(entry.get()), mode};
}

// Puts the committed entry at `path`. When the working-tree file is that very content, the
// entry carries the file's stat data (git then sees the path as clean without re-reading it):
// those taken when the blob was made from it (`read`: the file is not read, nor filtered, again),
// else libgit2's of the file where its content is the entry's; otherwise it carries none and git
// compares contents.
Result<void> put_entry(git_index* index, const std::filesystem::path& workdir, const std::string& path,
                       const TreeEntryValue& wanted, const std::optional<ReadStat>& read = std::nullopt) {
    const std::string context = fmt::format("Failed to update index for '{}'", path);
    // Any stage-0 entry and any conflict stages of the path go first (conflicts are kept as
    // resolve-undo data).
    if (const int rc = git_index_remove_bypath(index, path.c_str()); rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, context));
    // A file that replaced a folder: the entries below it go, as `git add` drops them.
    if (const int rc = git_index_remove_directory(index, path.c_str(), 0); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, context));

    if (read) {
        git_index_entry entry{};
        entry.path = path.c_str();
        entry.id = wanted.id;
        entry.mode = wanted.mode;
        entry.ctime.seconds = static_cast<std::int32_t>(read->ctime_seconds);
        entry.ctime.nanoseconds = static_cast<std::uint32_t>(read->ctime_nanoseconds);
        entry.mtime.seconds = static_cast<std::int32_t>(read->mtime_seconds);
        entry.mtime.nanoseconds = static_cast<std::uint32_t>(read->mtime_nanoseconds);
        entry.dev = static_cast<std::uint32_t>(read->dev);
        entry.ino = static_cast<std::uint32_t>(read->ino);
        entry.uid = read->uid;
        entry.gid = read->gid;
        entry.file_size = static_cast<std::uint32_t>(read->size);
        if (const int rc = git_index_add(index, &entry); rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, context));
        return {};
    }
    if (exists_in_workdir(workdir, path)) {
        if (git_index_add_bypath(index, path.c_str()) == 0) {
            const git_index_entry* added = git_index_get_bypath(index, path.c_str(), 0);
            if (added != nullptr && git_oid_equal(&added->id, &wanted.id)) {
                if (added->mode == wanted.mode) return {};
                git_index_entry copy = *added;
                const std::string kept_path = added->path;
                copy.path = kept_path.c_str();
                copy.mode = wanted.mode;
                if (const int rc = git_index_add(index, &copy); rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, context));
                return {};
            }
        } else {
            git_error_clear();
        }
    }

    git_index_entry entry{};
    entry.path = path.c_str();
    entry.id = wanted.id;
    entry.mode = wanted.mode;
    if (const int rc = git_index_add(index, &entry); rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, context));
    return {};
}

}  // namespace

Result<void> stage_index_entries_from_tree(git_repository* repository, IndexLock& lock,
                                           const ObjectId& committed_tree_id,
                                           std::span<const TreeModification> modifications) {
    const char* workdir_raw = git_repository_workdir(repository);
    if (workdir_raw == nullptr) return std::unexpected(BackendError::internal("Repository has no working directory"));
    const std::filesystem::path workdir(workdir_raw);

    auto tree = repository::lookup_tree(repository, committed_tree_id);
    if (!tree) return std::unexpected(tree.error());

    git_index* const index = lock.index();

    // One path: the tree's entry, or no entry at all.
    auto sync_path = [&](const std::string& path, std::string removal_context) -> Result<void> {
        if (auto wanted = entry_at(tree->get(), path)) return put_entry(index, workdir, path, *wanted);
        const int rc = git_index_remove_bypath(index, path.c_str());
        if (rc < 0) return std::unexpected(shared_contracts::git_error_with_context(rc, removal_context));
        return {};
    };

    for (const TreeModification& modification : modifications) {
        if (const auto* upsert = std::get_if<tree_modification::Upsert>(&modification)) {
            if (upsert->old_path && *upsert->old_path != upsert->path) {
                auto r = sync_path(*upsert->old_path, fmt::format("Failed to remove old path '{}' from index", *upsert->old_path));
                if (!r) return r;
            }
            const git_oid made = upsert->id.to_git_oid();
            if (const auto wanted = entry_at(tree->get(), upsert->path);
                wanted && upsert->read && git_oid_equal(&wanted->id, &made) && wanted->mode == upsert->mode) {
                if (auto r = put_entry(index, workdir, upsert->path, *wanted, upsert->read); !r) return r;
                continue;
            }
            if (auto r = sync_path(upsert->path, fmt::format("Failed to remove '{}' from index", upsert->path)); !r) return r;
        } else {
            const auto& remove = std::get<tree_modification::Remove>(modification);
            if (auto r = sync_path(remove.path, fmt::format("Failed to remove '{}' from index", remove.path)); !r) return r;
        }
    }

    if (auto staged = lock.stage(); !staged) return staged;
    write_ops_logger().debug("Index entries of {} committed paths taken from tree {}", modifications.size(),
                             committed_tree_id);
    return {};
}

Result<void> write_index_entries_from_tree(git_repository* repository, const ObjectId& committed_tree_id,
                                           std::span<const TreeModification> modifications) {
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto staged = stage_index_entries_from_tree(repository, *lock, committed_tree_id, modifications); !staged)
        return staged;
    return lock->install();
}

Result<void> land_commit(git_repository* repository, IndexLock& lock, std::string_view reference_name,
                         const ObjectId& commit_id, const std::optional<ObjectId>& expected_target) {
    auto moved = reference_name == "HEAD" ? update_head_reference(repository, commit_id, expected_target)
                                          : update_branch_reference(repository, reference_name, commit_id, expected_target);
    if (!moved) return moved;
    // The commit has landed: an index that cannot follow is told with git's mend.
    if (auto installed = lock.install(); !installed) {
        write_ops_logger().error("Commit {} was made, but the index could not be written: {}", commit_id,
                                 installed.error().display());
        return std::unexpected(index_not_installed(fmt::format("Commit {} was made", commit_id), installed.error()));
    }
    return {};
}

}  // namespace git_logic::commits
