#include "git_logic/write_ops/merge_to_disk.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/lfs_status.hpp"
#include "git_logic/read_ops/worktree_path.hpp"
#include "git_logic/write_ops/checkout.hpp"
#include "git_logic/write_ops/checkout_progress.hpp"
#include "git_logic/write_ops/index_lock.hpp"
#include "git_logic/write_ops/literal_pathspec.hpp"
#include "git_logic/write_ops/workspace_dirty.hpp"
#include "git_logic/write_ops/conflict_placement.hpp"
#include "git_logic/write_ops/conflict_sides.hpp"
#include "git_logic/write_ops/file_directory_clash.hpp"
#include "git_logic/write_ops/replay_merge.hpp"
#include "git_logic/read_ops/object_lookup.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::CachedCommit;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

using read_ops::IndexHandle;


using read_ops::lookup_tree;

}  // namespace

namespace {

// The paths the merge writes or removes, relative to HEAD's old tree.
Result<std::vector<std::string>> merge_paths(git_repository* repository, git_tree* head_tree, git_index* merged,
                                             bool written_only) {
    git_diff* raw = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw, repository, head_tree, merged, nullptr); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    read_ops::DiffHandle diff(raw);
    std::vector<std::string> paths;
    const std::size_t n = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status != GIT_DELTA_DELETED && delta->new_file.path != nullptr) paths.emplace_back(delta->new_file.path);
        if (!written_only && delta->old_file.path != nullptr && delta->status != GIT_DELTA_ADDED &&
            (delta->new_file.path == nullptr || std::string_view(delta->old_file.path) != delta->new_file.path))
            paths.emplace_back(delta->old_file.path);
    }
    return paths;
}

// A file the merge writes below a symbolic link goes inside the repository, as git writes it:
// the link gives way to a real folder, what it points to is never touched. (The dirty check
// lets such a link through when its name is ignored.) A file in place of a folder goes only
// when HEAD's tree has it (the working tree is clean). A link standing at a path the merge
// writes goes too, as git unlinks whatever stands where it writes a file: an ignored one, or
// HEAD's own that the merge changes (a conflicted file would be written through it). Every link
// that gives way is recorded in `replaced`, so that a put-back restores it.
Result<void> make_written_folders_real(git_repository* repository, git_tree* head_tree, git_index* merged,
                                       std::vector<read_ops::ReplacedLink>& replaced) {
    auto written = merge_paths(repository, head_tree, merged, true);
    if (!written) return std::unexpected(written.error());
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(root.error());
    const read_ops::MayRemoveFile tracked = [head_tree](std::string_view leading) {
        const auto entry = read_ops::tree_entry_at(head_tree, std::string(leading).c_str());
        return entry && entry->is_blob();
    };
    if (const int err = read_ops::make_linked_folders_real(root->get(), *written, tracked, &replaced); err != 0)
        return std::unexpected(shared_contracts::with_context(
            "Failed to check out conflicted index to working directory",
            std::error_code(err, std::generic_category()).message()));
    if (const int err = read_ops::replace_links_in_the_way(root->get(), *written, read_ops::LinkSearch::AtPath, {},
                                                         &replaced);
        err != 0)
        return std::unexpected(shared_contracts::with_context(
            "Failed to check out conflicted index to working directory",
            std::error_code(err, std::generic_category()).message()));
    return {};
}

// After a failed checkout: the files HEAD's old tree describes, for every path the merge may
// have written or removed (never one beyond a symbolic link).
void put_back_files(git_repository* repository, git_tree* head_tree, git_index* merged,
                    std::span<const read_ops::ReplacedLink> replaced) {
    auto paths = merge_paths(repository, head_tree, merged, false);
    auto root = read_ops::open_worktree_root(repository);
    if (!paths || !root) return;
    // The links that gave way to folders come back once the files written below them are gone.
    struct LinksBack {
        int root;
        std::span<const read_ops::ReplacedLink> links;
        ~LinksBack() { read_ops::restore_replaced_links(root, links); }
    } links_back{root->get(), replaced};
    std::erase_if(*paths, [&](const std::string& path) { return read_ops::lies_beyond_a_link(root->get(), path); });
    if (paths->empty()) return;
    const LiteralPathSpec pathspec(*paths);
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline_index = merged;
    options.paths = pathspec.array;
    if (git_checkout_tree(repository, reinterpret_cast<git_object*>(head_tree), &options) < 0) {
        write_ops_logger().error("Could not put the working tree back after a failed disk checkout: {}",
                                 shared_contracts::git_error_to_string(-1));
        git_error_clear();
    }
}

Result<void> step(const DiskPauseHook& at_step, DiskPauseStep s) { return at_step ? at_step(s) : Result<void>{}; }

}  // namespace

Result<void> checkout_merge_to_disk(git_repository* repository, const CachedCommit& ours, const CachedCommit& theirs,
                                    const CachedCommit* ancestor, const StatusSender& status_sender,
                                    const shared_contracts::OperationMetadata& metadata, const DiskPauseHook& at_step) {
    write_ops_logger().info("Checking out merge to disk: ours='{}', theirs='{}', ancestor='{}'", ours.id.short_hex(),
                            theirs.id.short_hex(), ancestor ? ancestor->id.short_hex() : std::string("empty tree"));

    // Refusals first: nothing has changed yet.
    auto lfs = read_ops::detect_lfs_status(repository);
    if (!lfs) return std::unexpected(lfs.error());
    if (*lfs != shared_contracts::LfsStatus::NotUsed) return std::unexpected(BackendError::generic(kLfsCheckoutRefusal));
    // The index lock is held from before the first file is written until the index is: a kill
    // in between leaves it, as a killed git checkout does. It comes before the dirty check, so
    // that what is checked is what gets written over.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto dirty = is_workspace_dirty(repository);
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty) return std::unexpected(BackendError::generic(kDirtyCheckoutRefusal));

    auto head_commit = resolve_head_commit(repository);
    if (!head_commit) return std::unexpected(head_commit.error());
    git_commit* raw_head = nullptr;
    const git_oid head_oid = head_commit->to_git_oid();
    if (auto r = shared_contracts::map_git_error_with_context(git_commit_lookup(&raw_head, repository, &head_oid),
                                                              "Failed to find current commit");
        !r)
        return r;
    read_ops::CommitHandle head(raw_head);
    git_tree* raw_head_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_head_tree, head.get()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    read_ops::TreeHandle head_tree(raw_head_tree);
    // HEAD as it is, to be put back if the checkout fails: the branch it names, or its commit.
    std::optional<std::string> head_branch;
    {
        git_reference* raw_ref = nullptr;
        if (git_reference_lookup(&raw_ref, repository, "HEAD") == 0) {
            read_ops::ReferenceHandle ref(raw_ref);
            if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC)
                head_branch = git_reference_symbolic_target(ref.get());
        } else {
            git_error_clear();
        }
    }

    // The merge, in memory.
    auto ours_tree = lookup_tree(repository, ours.tree_id);
    if (!ours_tree) return std::unexpected(ours_tree.error());
    auto theirs_tree = lookup_tree(repository, theirs.tree_id);
    if (!theirs_tree) return std::unexpected(theirs_tree.error());
    read_ops::TreeHandle ancestor_tree;
    if (ancestor != nullptr) {
        auto t = lookup_tree(repository, ancestor->tree_id);
        if (!t) return std::unexpected(t.error());
        ancestor_tree = std::move(*t);
    }
    auto merge = merge_trees_for_replay(repository, ancestor_tree.get(), ours_tree->get(), theirs_tree->get(),
                                        "Failed to perform three-way merge in memory");
    if (!merge) return std::unexpected(std::move(merge.error()));
    IndexHandle merged = std::move(*merge);
    // A file meeting a folder is put beside it under git's name for it: "d~HEAD" for ours,
    // "d~<short id> (<title>)" for the commit's.
    const ClashLabels aside{"HEAD", fmt::format("{} ({})", theirs.id.short_hex(), theirs.title)};
    if (auto clashed = mark_file_directory_clashes(merged.get(), ancestor_tree.get(), ours_tree->get(),
                                                   theirs_tree->get(), &aside);
        !clashed)
        return std::unexpected(clashed.error());
    // Every conflicted file is written where the index records it, so that an abort (ours or
    // git's) removes it with the rest of the conflict.
    if (auto placed = place_conflicts_for_checkout(merged.get(), aside); !placed) return placed;

    // From the first change on, a failure puts the files, the links that gave way and HEAD back
    // before it is returned (the lock goes with `lock`, the index unwritten).
    std::vector<read_ops::ReplacedLink> replaced;
    const auto put_back = [&](BackendError error) -> Result<void> {
        put_back_files(repository, head_tree.get(), merged.get(), replaced);
        if (*head_commit != ours.id) {
            const git_oid old_oid = head_commit->to_git_oid();
            const int rc = head_branch ? git_repository_set_head(repository, head_branch->c_str())
                                       : git_repository_set_head_detached(repository, &old_oid);
            if (rc < 0) {
                write_ops_logger().error("Could not put HEAD back after a failed disk checkout: {}",
                                         shared_contracts::git_error_to_string(rc));
                git_error_clear();
            }
        }
        return std::unexpected(std::move(error));
    };

    // The state naming the start, then HEAD, then the files.
    if (auto r = step(at_step, DiskPauseStep::BeforeFirstWrite); !r) return r;
    if (*head_commit != ours.id) {
        const git_oid ours_oid = ours.id.to_git_oid();
        if (auto r = shared_contracts::map_git_error_with_context(
                git_repository_set_head_detached(repository, &ours_oid),
                fmt::format("Failed to set HEAD to detached state at commit '{}'", ours.id.short_hex()));
            !r)
            return r;
    }
    if (auto r = step(at_step, DiskPauseStep::HeadDetached); !r) return put_back(std::move(r.error()));

    const std::string ancestor_label = ancestor ? commit_marker_label(*ancestor) : std::string("empty tree");
    const std::string theirs_label = commit_marker_label(theirs);
    CheckoutProgressState progress{CheckoutProgressThrottle(CheckoutProgressThrottle::Clock::now()), metadata,
                                   &status_sender};
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    // From the files HEAD's old tree describes (a clean working tree) straight to the merge: a
    // file of the old tree that the merge lacks is removed, every other one written once. The
    // index is written below, under the lock.
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline = head_tree.get();
    options.ancestor_label = ancestor_label.c_str();
    options.our_label = "HEAD";
    options.their_label = theirs_label.c_str();
    options.progress_cb = &checkout_progress_callback;
    options.progress_payload = &progress;
    if (auto r = make_written_folders_real(repository, head_tree.get(), merged.get(), replaced); !r)
        return put_back(std::move(r.error()));
    if (const int rc = git_checkout_index(repository, merged.get(), &options); rc < 0)
        return put_back(shared_contracts::with_context("Failed to check out conflicted index to working directory",
                                                       shared_contracts::git_error_to_string(rc)));
    // The checkout made the repository's index (the lock's, in memory) the merged one, conflict
    // entries included, with the stat data of the files it wrote.
    if (auto r = step(at_step, DiskPauseStep::FilesWritten); !r) return put_back(std::move(r.error()));
    if (auto staged = lock->stage(); !staged) return put_back(std::move(staged.error()));
    if (auto installed = lock->install(); !installed) return put_back(std::move(installed.error()));
    if (auto r = step(at_step, DiskPauseStep::IndexWritten); !r) return r;
    write_ops_logger().info("Successfully checked out merge result to disk.");
    return {};
}

}  // namespace git_logic::write_ops
