/*
 * Binds each libgit2 free function to a std::unique_ptr type at compile time, so a raw pointer
 * filled by a libgit2 call can be wrapped once that call succeeds and is released at scope exit.
 */
#pragma once
// Owning wrappers of libgit2 objects: each frees its object exactly once, on every path.
#include <git2.h>

#include <memory>

namespace git_logic::repository {

// Free is a template argument rather than a stored pointer, so the deleter carries no state;
// unique_ptr does not call it for a null handle.
template <class T, void (*Free)(T*)>
struct GitDeleter {
    void operator()(T* p) const noexcept { Free(p); }
};

template <class T, void (*Free)(T*)>
using GitHandle = std::unique_ptr<T, GitDeleter<T, Free>>;

using RepositoryHandle = GitHandle<git_repository, git_repository_free>;
using ReferenceHandle = GitHandle<git_reference, git_reference_free>;
using CommitHandle = GitHandle<git_commit, git_commit_free>;
using TreeHandle = GitHandle<git_tree, git_tree_free>;
using TreeEntryHandle = GitHandle<git_tree_entry, git_tree_entry_free>;
using BlobHandle = GitHandle<git_blob, git_blob_free>;
using ObjectHandle = GitHandle<git_object, git_object_free>;
using RevwalkHandle = GitHandle<git_revwalk, git_revwalk_free>;
using DiffHandle = GitHandle<git_diff, git_diff_free>;
using OdbHandle = GitHandle<git_odb, git_odb_free>;
using ConfigHandle = GitHandle<git_config, git_config_free>;
using ConfigIteratorHandle = GitHandle<git_config_iterator, git_config_iterator_free>;
using SubmoduleHandle = GitHandle<git_submodule, git_submodule_free>;
using ReferenceIteratorHandle = GitHandle<git_reference_iterator, git_reference_iterator_free>;
using IndexHandle = GitHandle<git_index, git_index_free>;
using RefspecHandle = GitHandle<git_refspec, git_refspec_free>;

// Frees the strings of a git_strarray filled by libgit2.
struct StrArrayGuard {
    // Zeroed, so the destructor has nothing to free when the filling call fails.
    git_strarray array{};
    StrArrayGuard() = default;
    // A copy would share the strings pointer and free it twice; deleting copies also leaves the
    // guard without moves.
    StrArrayGuard(const StrArrayGuard&) = delete;
    StrArrayGuard& operator=(const StrArrayGuard&) = delete;
    ~StrArrayGuard() { git_strarray_dispose(&array); }
};

}  // namespace git_logic::repository
