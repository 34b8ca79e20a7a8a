#pragma once
// Looking up objects by id with the failure as a BackendError.
#include <git2.h>

#include <optional>
#include <string>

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


// The commit `id` names through any tags, when the repository has one (git's
// lookup_commit_reference_gently): nothing for a missing object or one that is no commit.
inline std::optional<git_oid> commit_named_by(git_repository& repository, const git_oid& id) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, &repository, &id, GIT_OBJECT_ANY) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const ObjectHandle object(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, raw, GIT_OBJECT_COMMIT) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const ObjectHandle commit(peeled);
    return *git_object_id(peeled);
}

// Whether `rc`, libgit2's failure to read `id`, says that no object store holds it (not found,
// and not there at all), as against an object that is there and cannot be read, or is of
// another type (libgit2 says "not found" for that too).
inline bool object_is_missing(git_repository* repository, const git_oid& id, int rc) {
    if (rc != GIT_ENOTFOUND) return false;
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repository) < 0) {
        git_error_clear();
        return false;
    }
    const OdbHandle odb(raw);
    return git_odb_exists(odb.get(), &id) == 0;
}

// Why the object `id` could not be read (libgit2's failure `rc`), naming the object as git does:
// "unable to read <id>: ...", unless the failure names it already.
inline shared_contracts::BackendError unreadable_object(const git_oid& id, int rc) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    const std::string why = shared_contracts::git_error_to_string(rc);
    if (why.find(hex) != std::string::npos) return shared_contracts::BackendError::git(why);
    return shared_contracts::BackendError::git("unable to read " + std::string(hex) + ": " + why);
}

// The blob `id`; nothing when no object store holds it. Any other failure names the object, and
// an object of another type is named with its type (libgit2 says only that the types differ).
inline shared_contracts::Result<std::optional<BlobHandle>> find_blob(git_repository* repository, const git_oid& id) {
    git_blob* raw = nullptr;
    const int rc = git_blob_lookup(&raw, repository, &id);
    if (rc == 0) return BlobHandle(raw);
    auto error = unreadable_object(id, rc);
    git_error_clear();
    if (object_is_missing(repository, id, rc)) return std::nullopt;
    git_odb* raw_odb = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_repository_odb(&raw_odb, repository) == 0) {
        const OdbHandle odb(raw_odb);
        if (git_odb_read_header(&size, &type, odb.get(), &id) == 0 && type != GIT_OBJECT_BLOB) {
            char hex[GIT_OID_HEXSZ + 1] = {};
            git_oid_tostr(hex, sizeof hex, &id);
            error = shared_contracts::BackendError::git("unable to read " + std::string(hex) + ": the object is a " +
                                                        git_object_type2string(type) + ", not a blob");
        }
    }
    git_error_clear();
    return std::unexpected(std::move(error));
}

// The blob `id`, or why it cannot be read, naming the object (a missing one too).
inline shared_contracts::Result<BlobHandle> lookup_blob(git_repository* repository, const git_oid& id) {
    auto found = find_blob(repository, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        char hex[GIT_OID_HEXSZ + 1] = {};
        git_oid_tostr(hex, sizeof hex, &id);
        return std::unexpected(shared_contracts::BackendError::git("unable to read " + std::string(hex) + ": object not found"));
    }
    return std::move(**found);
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
