/*
 * Lists the files that differ between two commits, or the files of the end commit when there is no
 * start, with change type, sizes and submodule mark. Both commits are resolved to trees and
 * libgit2 compares those; its deltas are walked once to pair exact renames, if asked for, and
 * again to build the entries. The second walk depends on the pairs: a paired deletion vanishes and
 * its addition becomes a rename. An error on the way ends the whole listing, so a caller does not
 * get a partial one.
 */
#include "git_logic/diff/range_file_list.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "git_logic/config/submodule_config.hpp"
#include "git_logic/diff/exact_rename_pairing.hpp"
#include "git_logic/filters/lfs_pointer.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/read_ops_log.hpp"

namespace git_logic::diff {

using repository::BlobHandle;
using repository::CommitHandle;
using repository::DiffHandle;
using repository::OdbHandle;
using repository::TreeHandle;
using repository::format_millis;
using repository::open_repository;
using repository::read_ops_logger;
using config::submodule_paths;

using filters::parse_lfs_pointer;
namespace {

using shared_contracts::BackendError;
using shared_contracts::ChangedFile;
using shared_contracts::ChangeType;
using shared_contracts::ObjectId;
using Clock = std::chrono::steady_clock;

// Objects below this size are read whole to recognise LFS pointers.
constexpr std::size_t kPointerReadLimit = 200;

// The tree is a separate libgit2 object with its own handle, so it stays valid after the commit
// handle is freed on return. Only a failed commit lookup carries the context text and the short
// id.
shared_contracts::Result<TreeHandle> commit_tree(git_repository* repository, const ObjectId& id,
                                                 std::string_view context) {
    const git_oid oid = id.to_git_oid();
    git_commit* raw_commit = nullptr;
    if (const int rc = git_commit_lookup(&raw_commit, repository, &oid); rc < 0)
        return std::unexpected(shared_contracts::with_context(std::string(context) + id.short_hex(),
                                                              shared_contracts::git_error_to_string(rc)));
    CommitHandle commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return TreeHandle(raw_tree);
}

std::uint32_t clamp_size(std::uint64_t size) {
    // Sizes beyond 32 bits stick at the maximum instead of wrapping: 5 GiB is reported as
    // 4294967295, where a bare cast would give 1073741824.
    return size > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(size);
}

// The size the listing reports for one version of a file: none for an object no store holds (a
// submodule's commit); an object that is there and cannot be read fails the listing, named.
shared_contracts::Result<std::optional<std::uint32_t>> version_size(git_repository* repository, git_odb* odb,
                                                                    const git_oid& oid) {
    // A zero id names no object, so the object store is not asked.
    if (git_oid_is_zero(&oid)) return std::nullopt;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (const int rc = git_odb_read_header(&size, &type, odb, &oid); rc < 0) {
        // Built while libgit2's last error is still set, before it is cleared, and dropped again
        // if the object turns out to be merely missing.
        auto error = repository::unreadable_object(oid, rc);
        git_error_clear();
        if (repository::object_is_missing(repository, oid, rc)) return std::nullopt;
        return std::unexpected(std::move(error));
    }
    // A pointer stands for content kept elsewhere, so the size it records is reported: a 130-byte
    // pointer to a 5000000-byte file counts as 5000000. The header has already given the size, so
    // larger blobs are not loaded for this.
    if (size < kPointerReadLimit && type == GIT_OBJECT_BLOB) {
        auto blob = repository::lookup_blob(repository, oid);
        if (!blob) return std::unexpected(std::move(blob.error()));
        const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob->get())),
                                       static_cast<std::size_t>(git_blob_rawsize(blob->get())));
        if (const auto pointer = parse_lfs_pointer(content)) return clamp_size(pointer->size);
    }
    return clamp_size(size);
}

std::string delta_path(const git_diff_file& file) { return file.path ? std::string(file.path) : std::string("unknown"); }

std::string optional_id_debug(const std::optional<ObjectId>& id) {
    return id ? "Some(" + id->short_hex() + ")" : std::string("None");
}

}  // namespace

shared_contracts::Result<std::vector<ChangedFile>> get_file_list_for_range(std::string_view repository_path,
                                                                           const std::optional<ObjectId>& start,
                                                                           const ObjectId& end, bool detect_renames) {
    auto opened = open_repository(repository_path);
    if (!opened)
        return std::unexpected(shared_contracts::with_context(
            "Failed to open repository: " + std::string(repository_path), opened.error().text()));
    // A borrowed pointer: opened owns the repository and has to stay alive to the end of the
    // function.
    git_repository* repository = opened->get();
    const auto total_start = Clock::now();

    const std::set<std::string> submodules = submodule_paths(repository);

    std::optional<TreeHandle> old_tree;
    if (start) {
        auto tree = commit_tree(repository, *start, "Failed to find start commit: ");
        if (!tree) return std::unexpected(std::move(tree.error()));
        old_tree = std::move(*tree);
    }
    auto new_tree = commit_tree(repository, end, "Failed to find end commit: ");
    if (!new_tree) return std::unexpected(std::move(new_tree.error()));

    const auto diff_start = Clock::now();
    git_diff* raw_diff = nullptr;
    int rc = 0;
    if (old_tree) {
        git_diff_options options;
        git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
        // Without the type change flag, a file that became a link would come as a deletion plus an
        // addition instead of one delta. Only ids and paths are used here, so the binary check is
        // skipped.
        options.flags |= GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_SKIP_BINARY_CHECK;
        options.flags &= ~static_cast<std::uint32_t>(GIT_DIFF_IGNORE_CASE);
        rc = git_diff_tree_to_tree(&raw_diff, repository, old_tree->get(), new_tree->get(), &options);
    } else {
        // A null old tree counts as an empty one, so the files of the end commit come out as
        // added; no type change can occur then, and the default options will do.
        rc = git_diff_tree_to_tree(&raw_diff, repository, nullptr, new_tree->get(), nullptr);
    }
    if (rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    DiffHandle diff(raw_diff);
    const auto diff_time = Clock::now() - diff_start;

    const auto find_start = Clock::now();
    const std::size_t delta_count = git_diff_num_deltas(diff.get());
    RenamePairs pairs;
    // Without a start there are no deletions to pair. When this is skipped, pairs stays empty and
    // the lookups below find nothing.
    if (detect_renames && start) {
        std::vector<AddOrDelete> changes;
        for (std::size_t i = 0; i < delta_count; ++i) {
            const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
            if (delta->status == GIT_DELTA_ADDED && delta->new_file.path)
                changes.push_back({AddOrDelete::Kind::Added, ObjectId::from_git_oid(delta->new_file.id), delta->new_file.path});
            else if (delta->status == GIT_DELTA_DELETED && delta->old_file.path)
                changes.push_back({AddOrDelete::Kind::Deleted, ObjectId::from_git_oid(delta->old_file.id), delta->old_file.path});
        }
        pairs = pair_exact_renames(changes);
    }
    const auto find_time = Clock::now() - find_start;

    const auto extract_start = Clock::now();
    std::vector<ChangedFile> files;
    files.reserve(delta_count);
    git_odb* raw_odb = nullptr;
    if (const int odb_rc = git_repository_odb(&raw_odb, repository); odb_rc < 0)
        return std::unexpected(BackendError::from_git_error(odb_rc));
    OdbHandle odb(raw_odb);

    for (std::size_t i = 0; i < delta_count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        ChangedFile file;
        // A copy, since an added delta has no old object of its own and a rename puts the deleted
        // file's blob here.
        git_oid old_id = delta->old_file.id;
        bool has_old = true, has_new = true;
        switch (delta->status) {
            case GIT_DELTA_ADDED: {
                file.path = delta_path(delta->new_file);
                has_old = false;
                if (const auto pair = pairs.by_new_path.find(file.path); pair != pairs.by_new_path.end()) {
                    file.change_type = ChangeType::Renamed;
                    file.old_path = pair->second.old_path;
                    // Paired files share one blob, so the sizes before and after a rename come out
                    // equal.
                    old_id = pair->second.blob.to_git_oid();
                    has_old = true;
                } else {
                    file.change_type = ChangeType::Added;
                }
                break;
            }
            case GIT_DELTA_DELETED:
                file.path = delta_path(delta->old_file);
                // This file is reported as the old path of a renamed entry instead; the continue
                // goes on with the next delta, past the push_back.
                if (pairs.paired_old_paths.contains(file.path)) continue;
                file.change_type = ChangeType::Deleted;
                has_new = false;
                break;
            case GIT_DELTA_MODIFIED:
            case GIT_DELTA_COPIED:
                file.path = delta_path(delta->new_file);
                file.change_type = ChangeType::Modified;
                break;
            case GIT_DELTA_TYPECHANGE:
                file.path = delta_path(delta->new_file);
                file.change_type = ChangeType::TypeChanged;
                break;
            // Other statuses leave no entry, so the list can end up shorter than delta_count,
            // which is only the reserved capacity.
            default:
                continue;
        }
        file.conflict_status = shared_contracts::conflict_status::Unconflicted{};
        if (has_old) {
            auto size = version_size(repository, odb.get(), old_id);
            if (!size) return std::unexpected(std::move(size.error()));
            file.before_size_bytes = *size;
        }
        if (has_new) {
            auto size = version_size(repository, odb.get(), delta->new_file.id);
            if (!size) return std::unexpected(std::move(size.error()));
            file.after_size_bytes = *size;
        }
        // Looked up by the path reported, which for a rename is the new one.
        file.is_submodule = submodules.contains(file.path);
        files.push_back(std::move(file));
    }
    const auto now = Clock::now();

    // The total counts from after the repository was opened and also covers reading the submodule
    // paths and the trees, so it can exceed the sum of the three parts.
    read_ops_logger().debug(
        "get_file_list_for_range[{}..{}] renames={} total={}ms (diff={}ms, find={}ms, extract={}ms, files={})",
        optional_id_debug(start), end.short_hex(), detect_renames, format_millis(now - total_start),
        format_millis(diff_time), format_millis(find_time), format_millis(now - extract_start), files.size());
    return files;
}

}  // namespace git_logic::diff
