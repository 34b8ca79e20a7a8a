// The non-text kinds of a per-file diff and the blob of a path in a commit.
#include <fmt/format.h>

#include <filesystem>

#include "git_logic/config/submodule_config.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/filters/lfs_pointer.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::diff {

using repository::BlobHandle;
using repository::CommitHandle;
using config::SubmoduleWorktree;
using repository::TreeEntryHandle;
using repository::TreeHandle;
using config::find_submodule;
using repository::read_ops_logger;
using config::submodule_checked_out_id;
using config::submodule_head_id;
using config::submodule_worktree;
using repository::to_utf8_lossy;
using repository::utf8_or_none;

using filters::parse_lfs_pointer;
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

// A null blob and content that does not parse as a pointer both give none, so a caller cannot tell
// the two apart.
std::optional<std::string> lfs_oid(const git_blob* blob) {
    if (blob == nullptr) return std::nullopt;
    const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob)),
                                   static_cast<std::size_t>(git_blob_rawsize(blob)));
    auto pointer = parse_lfs_pointer(content);
    if (!pointer) return std::nullopt;
    return std::move(pointer->oid);
}

std::optional<std::string> hex_or_none(const git_oid* id) {
    if (id == nullptr) return std::nullopt;
    return ObjectId::from_git_oid(*id).to_hex();
}

// The gitlink id at `path` in `commit`; nothing when anything along the way is missing.
std::optional<std::string> gitlink_in_commit(git_repository* repository, std::string_view path,
                                             const std::optional<ObjectId>& commit) {
    if (!commit) return std::nullopt;
    const git_oid oid = commit->to_git_oid();
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repository, &oid) < 0) {
        // A missing object is an ordinary answer here, so libgit2's error is cleared before
        // returning; otherwise a later reader of the last error could pick up this stale one.
        git_error_clear();
        return std::nullopt;
    }
    CommitHandle handle(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, handle.get()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeHandle tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    // The lookup takes a null-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string path_text(path);
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path_text.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeEntryHandle entry(raw_entry);
    return ObjectId::from_git_oid(*git_tree_entry_id(entry.get())).to_hex();
}

}  // namespace

// Keeps absence apart from failure. No commit, no entry at the path, or an entry that is not a
// blob gives an empty id; a commit or tree that cannot be read gives an error. A file added by a
// commit therefore has an empty id in the parent, and its diff simply has no old side.
Result<std::optional<ObjectId>> blob_id_for_path_in_commit(git_repository* repository, std::string_view path,
                                                           const std::optional<ObjectId>& commit) {
    if (!commit) return std::optional<ObjectId>();
    read_ops_logger().info("Getting blob from commit: {}", commit->short_hex());
    const git_oid oid = commit->to_git_oid();
    git_commit* raw_commit = nullptr;
    if (const int rc = git_commit_lookup(&raw_commit, repository, &oid); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    CommitHandle handle(raw_commit);
    const char* summary = git_commit_summary(handle.get());
    // The doubled braces print as single ones. The summary can be null, and its bytes need not be
    // UTF-8, so it is replaced or converted before it is logged.
    read_ops_logger().info("Commit: Commit {{ id: {}, summary: \"{}\" }}", commit->to_hex(),
                           to_utf8_lossy(summary != nullptr ? summary : ""));
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, handle.get()); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    TreeHandle tree(raw_tree);
    const std::string path_text(path);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path_text.c_str()) < 0) {
        git_error_clear();
        return std::optional<ObjectId>();
    }
    TreeEntryHandle entry(raw_entry);
    // A folder is a tree entry and a submodule is a commit entry; neither has file content to
    // compare.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::optional<ObjectId>();
    return std::optional<ObjectId>(ObjectId::from_git_oid(*git_tree_entry_id(entry.get())));
}

// Success with a null handle means there is no blob, so callers must test the handle as well as
// the result.
Result<BlobHandle> blob_for_path_in_commit(git_repository* repository, std::string_view path,
                                           const std::optional<ObjectId>& commit) {
    auto id = blob_id_for_path_in_commit(repository, path, commit);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return BlobHandle();
    const git_oid oid = (*id)->to_git_oid();
    // A blob no object store holds is none; one that is there and cannot be read fails.
    auto blob = repository::find_blob(repository, oid);
    if (!blob) return std::unexpected(std::move(blob.error()));
    // Two layers are left to unwrap once the error is ruled out: the result, then the optional
    // that is empty when the blob was not found.
    return *blob ? std::move(**blob) : BlobHandle();
}

// For callers that hold blobs; a side that does not exist is passed as null and gets no oid.
FileDiff lfs_pointer_diff(const git_blob* old_blob, const git_blob* new_blob) {
    return file_diff::LfsPointer{lfs_oid(old_blob), lfs_oid(new_blob)};
}

// Does the same for content held as bytes, which also covers a working-tree file that has no blob.
// Each side is parsed alone: when plain text is replaced by a pointer, the old oid is empty and
// only the new one is set.
FileDiff lfs_pointer_diff_of(std::optional<std::string_view> old_content, std::optional<std::string_view> new_content) {
    auto oid = [](std::optional<std::string_view> content) -> std::optional<std::string> {
        if (!content) return std::nullopt;
        auto pointer = parse_lfs_pointer(*content);
        if (!pointer) return std::nullopt;
        return std::move(pointer->oid);
    };
    return file_diff::LfsPointer{oid(old_content), oid(new_content)};
}

// With `workspace` set, the two commits are ignored and the ids come from the repository's present
// state; otherwise they are read from the trees of the two commits. In both modes the submodule
// must be found first, so a path without one fails even if a commit has an entry there.
Result<FileDiff> submodule_diff(git_repository* repository, std::string_view path,
                                const std::optional<ObjectId>& before_commit,
                                const std::optional<ObjectId>& after_commit, bool workspace) {
    const auto submodule = find_submodule(repository, path);
    if (!submodule) {
        // libgit2's texts: a repository at the path that no one registered is "not added yet".
        const char* workdir = git_repository_workdir(repository);
        // With an error code passed, a failed existence check counts as not nested instead of
        // throwing.
        std::error_code ec;
        // A bare repository has a null working directory, so that is tested before the path is
        // built. libgit2 ends the directory with a slash, so /repo/ and lib give /repo/lib/.git.
        const bool nested =
            workdir != nullptr && std::filesystem::exists(std::string(workdir) + std::string(path) + "/.git", ec);
        // The text is set before the error is built, because from_git_error is handed nothing but
        // the code.
        git_error_set_str(GIT_ERROR_SUBMODULE,
                          (nested ? fmt::format("submodule '{}' has not been added yet", path)
                                  : fmt::format("no submodule named '{}'", path))
                              .c_str());
        return std::unexpected(BackendError::from_git_error(nested ? GIT_EEXISTS : GIT_ENOTFOUND));
    }
    file_diff::Submodule result;
    if (workspace) {
        // The pointer is used only during the call, and the hex text returned is a copy, so
        // passing a temporary id is fine.
        const auto as_hex = [](const std::optional<git_oid>& id) { return id ? hex_or_none(&*id) : std::nullopt; };
        result.before_oid = as_hex(submodule_head_id(repository, *submodule));
        result.after_oid = as_hex(submodule_checked_out_id(repository, *submodule));
        const SubmoduleWorktree worktree = submodule_worktree(repository, *submodule);
        result.is_initialized = worktree.opens;
        result.has_dirty_workdir = worktree.dirty;
    } else {
        // A commit that is not given, or has no entry at the path, leaves its id empty: a
        // submodule added between the two commits has only an after id.
        result.before_oid = gitlink_in_commit(repository, path, before_commit);
        result.after_oid = gitlink_in_commit(repository, path, after_commit);
        // Two commits say nothing about a checkout, so both flags are fixed values here, not
        // measurements.
        result.is_initialized = true;
        result.has_dirty_workdir = false;
    }
    // The url comes from the present submodule lookup in both modes, so a historical diff shows
    // today's url, not the one in use at those commits.
    result.url = submodule->url ? utf8_or_none(submodule->url->c_str()) : std::nullopt;
    return result;
}

}  // namespace git_logic::diff
