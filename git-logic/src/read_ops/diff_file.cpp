// Choosing the two sides of a per-file diff and classifying them.
#include <array>
#include <filesystem>

#include "git_logic/read_ops/content_classification.hpp"
#include "git_logic/read_ops/diff_file.hpp"
#include "git_logic/read_ops/page_path_check.hpp"
#include "git_logic/read_ops/worktree_file.hpp"

namespace git_logic::read_ops {
namespace {

namespace fs = std::filesystem;
using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

// workspace_diff masks the status flags with this set and then tests for equality with
// GIT_STATUS_CONFLICTED. A bit outside the set can't spoil the test, while a second bit from the
// set beside the conflict bit sends the path down the ordinary route.
constexpr unsigned kDefinedStatusBits = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                        GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_NEW |
                                        GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                                        GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE | GIT_STATUS_IGNORED |
                                        GIT_STATUS_CONFLICTED;

// A null blob stands for a side that doesn't exist and gives no id, so its slot in
// Tail::classification_ids stays empty rather than failing.
std::optional<ObjectId> id_of(const git_blob* blob) {
    if (blob == nullptr) return std::nullopt;
    return ObjectId::from_git_oid(*git_blob_id(blob));
}

// HEAD's blob at the path; any failure along the way gives no blob.
BlobHandle head_blob(git_repository* repository, const std::string& path) {
    git_object* raw_tree = nullptr;
    // The ^{tree} suffix peels HEAD down to its tree, which is what makes the cast to git_tree
    // below valid. In a repository without commits this fails, and the path then reads as new.
    if (git_revparse_single(&raw_tree, repository, "HEAD^{tree}") < 0) {
        // The failure is an answer here, not an error to report, so libgit2's per-thread message
        // is cleared rather than left for a later caller to find.
        git_error_clear();
        return BlobHandle();
    }
    TreeHandle tree(reinterpret_cast<git_tree*>(raw_tree));
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) < 0) {
        git_error_clear();
        return BlobHandle();
    }
    TreeEntryHandle entry(raw_entry);
    git_blob* raw_blob = nullptr;
    // The type is tested first, so the lookup runs for blob entries only. A submodule (a commit
    // entry) or a directory (a tree entry) ends up with no blob.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB ||
        git_blob_lookup(&raw_blob, repository, git_tree_entry_id(entry.get())) < 0) {
        git_error_clear();
        return BlobHandle();
    }
    return BlobHandle(raw_blob);
}

// The working-tree file stored as a blob (through the to-repository filters); no blob when the
// file is missing or a directory.
Result<BlobHandle> workdir_blob(git_repository* repository, const std::string& path) {
    const char* workdir = git_repository_workdir(repository);
    // A bare repository has no working directory, so there is no file to compare.
    if (workdir == nullptr) return std::unexpected(BackendError::generic("Repository has no working directory"));
    const fs::path full = fs::path(workdir) / path;
    const WorktreeEntryKind kind = worktree_entry_kind(full.string());
    // An empty handle inside a successful result means the side is absent, which callers must keep
    // apart from an error. A file deleted from the working tree thus gets a diff with no new side.
    if (kind == WorktreeEntryKind::Missing || kind == WorktreeEntryKind::Directory) return BlobHandle();
    // Turned away before the blob call below, so that nothing tries to read a special file's
    // content.
    if (kind == WorktreeEntryKind::Special) return std::unexpected(special_file_error(path));
    git_oid id;
    // From the repository-relative path: libgit2 reads a symbolic link as the link itself
    // (its target text), as git add does; given the absolute path it would resolve the link
    // first and store the target file's content, or fail on a dangling link.
    if (const int rc = git_blob_create_from_workdir(&id, repository, path.c_str()); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    git_blob* raw_blob = nullptr;
    // The call above writes the blob into the object database and hands back only its id. Looking
    // it up gives the working file the same form as a blob from a commit, so the later steps need
    // no separate case for it.
    if (const int rc = git_blob_lookup(&raw_blob, repository, &id); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    return BlobHandle(raw_blob);
}

// Unlike the ancestor lookup in conflict_diff, a failure here isn't passed on: a conflict in the
// working tree can still be shown when its ancestor blob can't be loaded.
BlobHandle lookup_blob_or_none(git_repository* repository, const git_oid& id) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository, &id) < 0) {
        git_error_clear();
        return BlobHandle();
    }
    return BlobHandle(raw);
}

// What the three request kinds hand to finish once their sides are chosen. The blob pointers are
// borrowed: the handles that own them are locals of the calling function and must stay alive until
// finish returns.
struct Tail {
    // Ids that decide the content kind. They need not match the two sides shown: in a conflict the
    // ancestor's id is here although the ancestor is not a side of the diff.
    std::array<std::optional<ObjectId>, 3> classification_ids;
    const git_blob* old_side = nullptr;
    const git_blob* new_side = nullptr;
    // These two commits and `workspace` are read only for a submodule, which has no blobs to
    // compare. workspace_diff leaves both commits empty and sets the flag instead.
    std::optional<ObjectId> before_commit;
    std::optional<ObjectId> after_commit;
    bool workspace = false;
    bool conflict = false;
};

// Classification comes first and the text diff is computed only for text, so binary content, LFS
// pointers and submodules never reach compute_text_diff. With `conflict` set, binary content gives
// BinaryConflict and text gives TextConflict.
Result<FileDiff> finish(git_repository* repository, const std::string& path, const Tail& tail) {
    auto kind = classify_file_content(repository, path, tail.classification_ids);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
        case ContentKind::Binary:
            if (tail.conflict) return file_diff::BinaryConflict{};
            return file_diff::Binary{};
        case ContentKind::LfsPointer:
            // The conflict flag is not consulted for LFS pointers or submodules: a conflicted one
            // has the same result type as a plain one.
            return lfs_pointer_diff(tail.old_side, tail.new_side);
        case ContentKind::Submodule:
            return submodule_diff(repository, path, tail.before_commit, tail.after_commit, tail.workspace);
        // The only kind that leaves the switch; the code below relies on that.
        case ContentKind::Text:
            break;
    }
    auto text = compute_text_diff(repository, tail.old_side, tail.new_side, path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (tail.conflict) return file_diff::TextConflict{std::move(*text)};
    return file_diff::Text{std::move(*text)};
}

Result<FileDiff> workspace_diff(git_repository* repository, const file_diff_request::Workspace& request) {
    const std::string& path = request.path;
    unsigned int flags = 0;
    // Fails for a path that is in none of HEAD, the index and the working tree, so an unknown path
    // is an error rather than an empty diff.
    if (const int rc = git_status_file(&flags, repository, path.c_str()); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    if ((flags & kDefinedStatusBits) == GIT_STATUS_CONFLICTED) {
        git_index* raw_index = nullptr;
        if (const int rc = git_repository_index(&raw_index, repository); rc < 0) {
            return std::unexpected(BackendError::from_git_error(rc));
        }
        IndexHandle index(raw_index);
        // The entries point into the index, so they may be read only while `index` is alive. An
        // entry is null when that side lacks the path. Only the ancestor's is used further: HEAD's
        // blob and the working file serve as the two sides of the diff.
        const git_index_entry* ancestor_entry = nullptr;
        const git_index_entry* ours_entry = nullptr;
        const git_index_entry* theirs_entry = nullptr;
        if (const int rc = git_index_conflict_get(&ancestor_entry, &ours_entry, &theirs_entry, index.get(), path.c_str());
            rc < 0) {
            return std::unexpected(BackendError::from_git_error(rc));
        }
        BlobHandle ancestor = ancestor_entry != nullptr ? lookup_blob_or_none(repository, ancestor_entry->id) : BlobHandle();
        auto working = workdir_blob(repository, path);
        if (!working) return std::unexpected(std::move(working.error()));
        BlobHandle head = head_blob(repository, path);
        // HEAD is the old side and the working file the new one, so conflict markers still in the
        // file show up as changes. The kind is decided from the ancestor and HEAD; the working
        // file's id isn't passed to the classification.
        Tail tail{{id_of(ancestor.get()), id_of(head.get()), std::nullopt}, head.get(), working->get()};
        tail.workspace = true;
        tail.conflict = true;
        return finish(repository, path, tail);
    }
    // The index plays no part in the ordinary case, so staged and unstaged changes appear as one.
    // With "a" in HEAD, "b" staged and "c" on disk, the diff goes from "a" to "c".
    BlobHandle head = head_blob(repository, path);
    auto working = workdir_blob(repository, path);
    if (!working) return std::unexpected(std::move(working.error()));
    Tail tail{{id_of(head.get()), id_of(working->get()), std::nullopt}, head.get(), working->get()};
    tail.workspace = true;
    return finish(repository, path, tail);
}

// A path present in just one of the two commits gives a diff with one empty side, provided
// blob_for_path_in_commit reports it as an empty handle and not as an error, which would end the
// call.
Result<FileDiff> historical_diff(git_repository* repository, const file_diff_request::Historical& request) {
    auto old_blob = blob_for_path_in_commit(repository, request.path, request.start_commit);
    if (!old_blob) return std::unexpected(std::move(old_blob.error()));
    auto new_blob = blob_for_path_in_commit(repository, request.path, request.end_commit);
    if (!new_blob) return std::unexpected(std::move(new_blob.error()));
    Tail tail{{id_of(old_blob->get()), id_of(new_blob->get()), std::nullopt}, old_blob->get(), new_blob->get()};
    tail.before_commit = request.start_commit;
    tail.after_commit = request.end_commit;
    return finish(repository, request.path, tail);
}

Result<FileDiff> conflict_diff(git_repository* repository, const file_diff_request::InMemoryConflict& request) {
    const auto& record = request.record;
    const std::string& path = record.file.path;
    // A record that isn't marked as conflicted is an ordinary change between the two commits, so
    // its ancestor and merged content are ignored.
    if (!std::holds_alternative<shared_contracts::conflict_status::Conflicted>(record.file.conflict_status)) {
        return historical_diff(repository, {path, request.old_commit, request.new_commit});
    }
    BlobHandle ancestor;
    // No ancestor id leaves the handle empty, as when both sides added the file. An id that can't
    // be looked up is an error here.
    if (record.ancestor_id) {
        const git_oid id = record.ancestor_id->to_git_oid();
        git_blob* raw = nullptr;
        if (const int rc = git_blob_lookup(&raw, repository, &id); rc < 0) {
            return std::unexpected(BackendError::from_git_error(rc));
        }
        ancestor.reset(raw);
    }
    auto ours = blob_for_path_in_commit(repository, path, request.old_commit);
    if (!ours) return std::unexpected(std::move(ours.error()));
    auto theirs = blob_for_path_in_commit(repository, path, request.new_commit);
    if (!theirs) return std::unexpected(std::move(theirs.error()));

    BlobHandle new_side;
    // The merged text exists only in memory, while finish works on blobs, so it is written to the
    // object database and loaded back.
    if (record.merged_content) {
        git_oid merged_id;
        if (const int rc = git_blob_create_from_buffer(&merged_id, repository, record.merged_content->data(),
                                                       record.merged_content->size());
            rc < 0) {
            return std::unexpected(BackendError::from_git_error(rc));
        }
        git_blob* raw = nullptr;
        if (const int rc = git_blob_lookup(&raw, repository, &merged_id); rc < 0) {
            return std::unexpected(BackendError::from_git_error(rc));
        }
        new_side.reset(raw);
    } else {
        // A second lookup rather than a move out of `theirs`, which must still hold its blob when
        // its id is taken below.
        auto again = blob_for_path_in_commit(repository, path, request.new_commit);
        if (!again) return std::unexpected(std::move(again.error()));
        new_side = std::move(*again);
    }
    // The kind is decided from ancestor, ours and theirs, but the diff shown runs from ours to the
    // merged content, or to theirs when there is none.
    Tail tail{{id_of(ancestor.get()), id_of(ours->get()), id_of(theirs->get())}, ours->get(), new_side.get()};
    tail.before_commit = request.old_commit;
    tail.after_commit = request.new_commit;
    tail.conflict = true;
    return finish(repository, path, tail);
}

}  // namespace

// Workspace and historical paths must pass check_page_path before the repository is read; a
// refused path returns that check's error.
Result<FileDiff> compute_file_diff(git_repository* repository, const FileDiffRequest& request) {
    if (const auto* workspace = std::get_if<file_diff_request::Workspace>(&request)) {
        if (auto checked = check_page_path(workspace->path); !checked) return std::unexpected(checked.error());
        return workspace_diff(repository, *workspace);
    }
    if (const auto* historical = std::get_if<file_diff_request::Historical>(&request)) {
        if (auto checked = check_page_path(historical->path); !checked) return std::unexpected(checked.error());
        return historical_diff(repository, *historical);
    }
    // Only the in-memory conflict is left at this point. A request kind added to the variant needs
    // its own branch above, or std::get throws std::bad_variant_access.
    return conflict_diff(repository, std::get<file_diff_request::InMemoryConflict>(request));
}

}  // namespace git_logic::read_ops
