#include "git_logic/worktree/tree_writes.hpp"

#include <algorithm>
#include <optional>

#include "git_logic/commits/literal_pathspec.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/landed_index_entries.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "git_logic/worktree/write_cancellation.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

int plan_safe_checkout(git_repository* repository, const git_tree* target, const git_tree* baseline,
                       const std::optional<std::vector<std::string>>& paths) {
    if (paths && paths->empty()) return 0;  // an empty list would mean every path
    std::optional<commits::LiteralPathSpec> list;
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DRY_RUN | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline = const_cast<git_tree*>(baseline);
    if (paths) {
        list.emplace(*paths);
        options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = list->array;
    }
    return git_checkout_tree(repository, reinterpret_cast<const git_object*>(target), &options);
}

Result<void> write_tree_side(WorktreeWriter& writer, std::span<const worktree::TreeChange> changes, TreeSide side,
                             git_index* index, worktree::CheckoutProgressState* progress, bool old_side_put_back,
                             WriteCancellation cancel, PathsChecked paths) {
    // Nothing lands when any path is one git refuses.
    if (paths == PathsChecked::Here) {
        if (auto names = refuse_paths_git_refuses(changes); !names) return names;
    }
    const auto mode_of = [side](const worktree::TreeChange& c) { return side == TreeSide::New ? c.new_mode : c.old_mode; };
    const auto id_of = [side](const worktree::TreeChange& c) -> const git_oid& { return side == TreeSide::New ? c.new_id : c.old_id; };
    // Every path here is in the index before the write or after it: a folder holding a repository
    // of its own is an ordinary one for them, as for git.
    writer.set_paths_tracked(true);
    struct Untracked {
        WorktreeWriter& writer;
        ~Untracked() { writer.set_paths_tracked(false); }
    } untracked{writer};
    const std::size_t total = changes.size();
    std::size_t completed = 0;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (mode_of(*it) != 0) continue;
        if (auto removed = writer.remove_file(it->path); !removed) return std::unexpected(std::move(removed.error()));
        if (index != nullptr && git_index_remove(index, it->path.c_str(), 0) < 0) git_error_clear();
        if (progress != nullptr) checkout_progress_callback(it->path.c_str(), ++completed, total, progress);
        if (auto go_on = stop_if_cancelled(cancel, 0, {}); !go_on) return go_on;
    }
    // The files go to the writer one change at a time, as it takes them: the writes of a tree of
    // a million files are never all held beside the changes, and the landing never waits for the
    // next of them to be handed over. (A file a filter process delays lands at the end.)
    writer.look_up_new_names(changes.size(), [&](std::size_t i) -> std::string_view {
        return mode_of(changes[i]) != 0 ? std::string_view(changes[i].path) : std::string_view();
    });
    std::optional<LandedIndexEntries> landed;
    if (index != nullptr) landed.emplace(index);
    std::size_t landed_count = 0;
    const auto write_at = [&](std::size_t i) -> std::optional<WorktreeWriter::ObjectWrite> {
        const worktree::TreeChange& change = changes[i];
        const std::uint32_t mode = mode_of(change);
        if (mode == 0) return std::nullopt;
        // The old side's file is the one an undo from the old tree puts back.
        const bool over_old_file = old_side_put_back && side == TreeSide::New && change.old_mode != 0 &&
                                   change.old_mode != GIT_FILEMODE_TREE && change.old_mode != GIT_FILEMODE_COMMIT;
        return WorktreeWriter::ObjectWrite{
            change.path, id_of(change), mode,
            over_old_file ? WorktreeWriter::Before::FileOrNothing : WorktreeWriter::Before::Unknown};
    };
    auto written = writer.write_objects(changes.size(), write_at, [&](std::size_t i, const struct stat& st) -> Result<void> {
        const worktree::TreeChange& change = changes[i];
        if (landed) {
            if (auto added = landed->add(written_index_entry(change.path.c_str(), id_of(change), mode_of(change), st));
                !added)
                return added;
        }
        if (progress != nullptr) checkout_progress_callback(change.path.c_str(), ++completed, total, progress);
        return stop_if_cancelled(cancel, ++landed_count, change.path);
    });
    if (!written) return written;
    if (landed) {
        if (auto finished = landed->finish(); !finished) return finished;
    }
    // One that came while the last file landed is seen before the index is written.
    if (auto go_on = stop_if_cancelled(cancel, landed_count, {}); !go_on) return go_on;
    // Before the index is written: each folder written in still stands at its path.
    return writer.verify_folders();
}

}  // namespace git_logic::worktree
