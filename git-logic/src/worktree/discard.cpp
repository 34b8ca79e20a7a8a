#include "git_logic/worktree/discard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "git_logic/commits/literal_pathspec.hpp"
#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/sequencer/state_cleanup.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/checkout_content.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/page_path_check.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "git_logic/worktree/write_cancellation.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using sequencer::cleanup_operation_state;

using commits::LiteralPathSpec;
using commits::is_lfs_tracked_path;
namespace {

using PathSpec = LiteralPathSpec;

using shared_contracts::BackendError;
using shared_contracts::Result;
using StatusListHandle = repository::GitHandle<git_status_list, git_status_list_free>;

constexpr unsigned kStatusFlags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// The path of a status entry: the old path of its HEAD-to-index delta, else of its
// index-to-working-tree delta.
const char* status_entry_path(const git_status_entry* entry) {
    if (entry->head_to_index != nullptr && entry->head_to_index->old_file.path != nullptr) {
        return entry->head_to_index->old_file.path;
    }
    if (entry->index_to_workdir != nullptr) return entry->index_to_workdir->old_file.path;
    return nullptr;
}

Result<StatusListHandle> status_list(git_repository* repository, const PathSpec* pathspec, unsigned flags) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.flags = flags;
    if (pathspec != nullptr) {
        options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
        options.pathspec = pathspec->array;
    }
    git_status_list* raw = nullptr;
    if (const int rc = git_status_list_new(&raw, repository, &options); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    return StatusListHandle(raw);
}

// Every changed path of the status, untracked files one by one. Which untracked files are ignored
// is git's answer, not libgit2's (libgit2 reads an in-tree ".gitignore" through a link): libgit2
// lists what it ignores too, file by file (without recursion it leaves out some ignored files
// altogether), and git's rules sort them.
Result<std::vector<std::string>> status_paths(git_repository* repository, const PathSpec* pathspec) {
    auto list = status_list(repository, pathspec,
                            kStatusFlags | GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_RECURSE_IGNORED_DIRS);
    if (!list) return std::unexpected(std::move(list.error()));
    std::optional<rules::IgnoreLookup> ignore;
    std::vector<std::string> paths;
    const std::size_t count = git_status_list_entrycount(list->get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list->get(), i);
        // Names are bytes: one that is not UTF-8 is discarded like any other.
        const char* path = status_entry_path(entry);
        if (path == nullptr) continue;
        const bool untracked = (entry->status & (GIT_STATUS_WT_NEW | GIT_STATUS_IGNORED)) != 0 &&
                               (entry->status & GIT_STATUS_INDEX_NEW) == 0;
        if (untracked) {
            if (!ignore) ignore.emplace(rules::IgnoreLookup::load(repository));
            const std::string_view text(path);
            const bool folder = text.ends_with('/');
            if (ignore->excluded(folder ? text.substr(0, text.size() - 1) : text, folder)) continue;
        }
        paths.emplace_back(path);
    }
    return paths;
}

// The status lists an untracked folder that holds any ".git" as one entry with a trailing "/"
// and never enters it, and neither does the checkout. Only a repository of its own (git's rule)
// is left whole; any other such folder is untracked as a whole.
bool is_unentered_folder(std::string_view status_path) { return status_path.ends_with('/'); }

bool is_unentered_nested_repository(int root, std::string_view status_path) {
    if (!is_unentered_folder(status_path)) return false;
    const std::string folder(status_path.substr(0, status_path.size() - 1));
    return worktree::is_nested_repository(root, folder.c_str());
}

// Whether a leading folder of `path` holds a ".git" that is no repository: the status never
// enters such a folder, but git does, so a path below it is discarded like any other.
// `seen` holds the answer for each folder looked at already (paths of one folder share it).
bool below_unentered_folder(int root, std::string_view path, std::unordered_map<std::string, bool>& seen) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        std::string folder(path.substr(0, slash));
        auto known = seen.find(folder);
        if (known == seen.end()) {
            const bool unentered = worktree::lstat_beneath(root, folder + "/.git") &&
                                   !worktree::is_nested_repository(root, folder.c_str());
            known = seen.emplace(std::move(folder), unentered).first;
        }
        if (known->second) return true;
    }
    return false;
}

// Removes the untracked folders among `paths` that the status does not enter, as `git clean -d`
// removes them (a repository nested deeper inside stays); the other paths are returned.
Result<std::vector<std::string>> remove_unentered_folders(worktree::WorktreeWriter& writer, std::span<const std::string> paths) {
    std::vector<std::string> rest;
    rest.reserve(paths.size());
    for (const std::string& path : paths) {
        if (!is_unentered_folder(path)) {
            rest.push_back(path);
            continue;
        }
        if (auto removed = writer.remove_all(std::string_view(path).substr(0, path.size() - 1)); !removed)
            return std::unexpected(std::move(removed.error()));
    }
    return rest;
}

// The requested paths with every nested repository left out, as `git clean -d` leaves them: a
// path at or above one is replaced by the changed paths below it that lie outside it.
Result<std::vector<std::string>> leaving_nested_repositories(git_repository* repository,
                                                             const std::vector<std::string>& requested) {
    // Only a folder can be or hold a repository: a list of files needs no status pass.
    auto root = worktree::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    const auto is_folder = [&root](const std::string& path) {
        const auto st = worktree::lstat_beneath(root->get(), path);
        return st && S_ISDIR(st->st_mode);
    };
    if (std::none_of(requested.begin(), requested.end(), is_folder)) return requested;

    const PathSpec pathspec(requested);
    auto listed = status_paths(repository, &pathspec);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::string_view> nested;
    std::vector<std::string> unentered;
    for (const std::string& path : *listed) {
        if (is_unentered_nested_repository(root->get(), path)) nested.push_back(std::string_view(path).substr(0, path.size() - 1));
        else if (is_unentered_folder(path)) unentered.push_back(path);
    }
    if (nested.empty() && unentered.empty()) return requested;

    std::vector<std::string> kept;
    auto keep = [&kept](const std::string& path) {
        if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
    };
    for (const std::string& path : requested) {
        const auto holds = [&path](std::string_view repo) { return worktree::is_at_or_below(path, repo); };
        if (std::none_of(nested.begin(), nested.end(), holds)) {
            keep(path);
            for (const std::string& folder : unentered)
                if (worktree::is_at_or_below(path, std::string_view(folder).substr(0, folder.size() - 1))) keep(folder);
            continue;
        }
        for (const std::string& changed : *listed) {
            if (!worktree::is_at_or_below(path, changed)) continue;
            if (is_unentered_nested_repository(root->get(), changed)) {
                write_ops_logger().info("Leaving the nested repository '{}'", changed);
                continue;
            }
            if (std::none_of(nested.begin(), nested.end(), [&](std::string_view repo) { return worktree::is_at_or_below(repo, changed); }))
                keep(changed);
        }
    }
    return kept;
}

// HEAD's tree, or nothing on an unborn branch.
Result<repository::TreeHandle> head_tree(git_repository* repository) {
    git_reference* raw_head = nullptr;
    if (const int rc = git_repository_head(&raw_head, repository); rc < 0) {
        if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) {
            git_error_clear();
            return repository::TreeHandle();
        }
        return std::unexpected(BackendError::from_git_error(rc));
    }
    repository::ReferenceHandle head(raw_head);
    git_object* raw_tree = nullptr;
    if (const int rc = git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    return repository::TreeHandle(reinterpret_cast<git_tree*>(raw_tree));
}

bool tree_has_path(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    git_tree_entry_free(raw);
    return true;
}

// Whether a file standing where a folder must be made is itself one of the discarded paths.
worktree::MayRemoveFile discarded_among(std::span<const std::string> paths) {
    return [discarded = std::unordered_set<std::string>(paths.begin(), paths.end())](std::string_view leading) {
        return discarded.contains(std::string(leading));
    };
}

// The paths the discard may write. A path that lies beyond a symbolic link in the working tree
// is restored as git checkout -- <path> restores it: HEAD's folder replaces the link (the writer
// makes it; the link itself goes, never what it points to). A path HEAD does not hold is not in the working tree at
// all and is left out, so nothing is written through the link.
// A file standing where a folder of a restored path belongs goes only when that file is itself
// one of the paths being discarded (Discard All, or both chosen); otherwise it would be lost.
Result<std::vector<std::string>> paths_inside_worktree(git_repository* repository, const git_tree* head,
                                                       std::span<const std::string> paths) {
    auto root = worktree::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    const worktree::MayRemoveFile discarded_too = discarded_among(paths);
    std::vector<std::string> inside;
    inside.reserve(paths.size());
    // What stands in a path's way depends on its folder alone: asked once per folder.
    std::unordered_map<std::string_view, worktree::PathObstacle> obstacles;
    const worktree::PathObstacle nothing;
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        const worktree::PathObstacle* found = &nothing;
        if (slash != std::string::npos) {
            const std::string_view folder(path.data(), slash);
            auto known = obstacles.find(folder);
            if (known == obstacles.end())
                known = obstacles.emplace(folder, worktree::what_stands_in_the_way(root->get(), path)).first;
            found = &known->second;
        }
        const worktree::PathObstacle& obstacle = *found;
        if (!obstacle.beyond_link_or_file()) {
            inside.push_back(path);
            continue;
        }
        if (!tree_has_path(head, path)) {
            write_ops_logger().warn("Skipping '{}': it lies beyond a symbolic link", path);
            continue;
        }
        if (obstacle.block == worktree::PathBlock::File && !discarded_too(obstacle.at)) {
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot discard changes to '{}': '{}' is a file where its folder should be, and it would be lost. "
                "Discard it too, or move or remove it first.",
                path, obstacle.at)));
        }
        inside.push_back(path);
    }
    return inside;
}

// The attributes files of the index the discard leaves, as `git checkout HEAD -- <paths>` reads
// them from the index it updates: the index's own, those among the discarded paths as HEAD has
// them (`discarded`: each path with HEAD's object, or none). An index of those files alone.
Result<repository::IndexHandle> attributes_after_discard(
    git_index* index, std::span<const std::pair<std::string_view, const git_oid*>> discarded) {
    const auto failed = [](int rc) { return std::unexpected(git_failure(rc, "Failed to read the attributes")); };
    git_index* raw = nullptr;
    if (const int rc = git_index_new(&raw); rc < 0) return failed(rc);
    repository::IndexHandle attributes(raw);
    std::unordered_set<std::string_view> replaced;
    for (const auto& [path, id] : discarded) {
        if (!worktree::is_attributes_file(path)) continue;
        replaced.insert(path);
        if (id == nullptr) continue;
        const std::string name(path);
        git_index_entry entry{};
        entry.path = name.c_str();
        entry.mode = GIT_FILEMODE_BLOB;
        entry.id = *id;
        if (const int rc = git_index_add(raw, &entry); rc < 0) return failed(rc);
    }
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (!worktree::is_attributes_file(entry->path) || replaced.contains(entry->path)) continue;
        if (git_index_entry_stage(entry) != 0) continue;
        git_index_entry copy = *entry;
        if (const int rc = git_index_add(raw, &copy); rc < 0) return failed(rc);
    }
    return attributes;
}

// HEAD's entries at `paths` as git reads a tree into the index (each entry's name joined to its
// folders' names, whatever it holds), by path; only the paths HEAD holds a file, link or
// submodule at.
Result<std::unordered_map<std::string, repository::TreeEntryAt>> head_entries_at(git_repository* repository,
                                                                                 const git_tree* head, git_index* index,
                                                                                 std::span<const std::string> paths) {
    const PathSpec pathspec(paths);
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_INCLUDE_UNMODIFIED | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    options.pathspec = pathspec.array;
    git_diff* raw = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw, repository, const_cast<git_tree*>(head), index, &options); rc < 0)
        return std::unexpected(git_failure(rc, "Failed to read HEAD's entries"));
    repository::DiffHandle diff(raw);
    std::unordered_map<std::string, repository::TreeEntryAt> found;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->old_file.mode == 0 || delta->old_file.path == nullptr) continue;
        found.emplace(delta->old_file.path,
                      repository::TreeEntryAt{delta->old_file.id, static_cast<git_filemode_t>(delta->old_file.mode)});
    }
    return found;
}

// The paths among `paths` where `index` (stage 0) differs from HEAD.
Result<std::vector<std::string>> paths_differing_from_head(git_repository* repository, const git_tree* head,
                                                           git_index* index, std::span<const std::string> paths) {
    std::vector<std::string> differing;
    if (paths.empty()) return differing;
    const PathSpec pathspec(paths);
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    options.pathspec = pathspec.array;
    git_diff* raw = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw, repository, const_cast<git_tree*>(head), index, &options); rc < 0)
        return std::unexpected(git_failure(rc, "Failed to compare the index with HEAD"));
    repository::DiffHandle diff(raw);
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        // A conflict the discard does not resolve is not its failure to write.
        if (delta->status == GIT_DELTA_CONFLICTED) continue;
        const char* path = delta->old_file.path != nullptr ? delta->old_file.path : delta->new_file.path;
        differing.emplace_back(path);
    }
    return differing;
}

// Brings each changed path to HEAD's entry through the working-tree writer, as `git checkout HEAD
// -- <paths>` and `git clean` do together: a path HEAD lacks is removed (with the folders it
// leaves empty), HEAD's file, link or submodule folder written at the others (a link or hard
// link at the path is replaced, never written through). The index entries follow: HEAD's, with
// the stat data of what was written, or none. Paths inside a nested repository are left alone.
// `held`: the index lock, when the caller took it before it listed `requested` from the status
// (Discard All); the status is then not asked again.
// HEAD's entries at the paths are what gets written: none git refuses (only a name git may
// refuse for some mode is looked up).
Result<void> refuse_paths_git_refuses(const git_tree* head, std::span<const std::string> requested) {
    for (const std::string& path : requested) {
        if (is_unentered_folder(path)) continue;  // an untracked folder: nothing of HEAD's
        if (git_accepts_path(path, GIT_FILEMODE_BLOB) && git_accepts_path(path, GIT_FILEMODE_LINK)) continue;
        // (One that names no file of its own, such as "/x", comes from a tree only.)
        const auto entry = repository::tree_entry_at(head, path.c_str());
        if (!is_removable_path(path) || (entry && !git_accepts_path(path, entry->mode)))
            return std::unexpected(path_git_refuses(path));
    }
    return {};
}

// The paths among `paths` that differ from HEAD (all of them when the caller named changes),
// sorted, with what lies below a folder the status does not enter.
Result<std::vector<std::string>> changed_paths(git_repository* repository, std::span<const std::string> paths,
                                               bool requested_are_changes) {
    Result<std::vector<std::string>> changed = std::vector<std::string>(paths.begin(), paths.end());
    if (!requested_are_changes) {
        const PathSpec pathspec(paths);
        changed = status_paths(repository, &pathspec);
    }
    if (!changed) return changed;
    // A folder the status does not enter is a nested repository (any other went above): left whole.
    std::erase_if(*changed, [](const std::string& path) { return is_unentered_folder(path); });
    auto root = worktree::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    std::unordered_map<std::string, bool> unentered_folders;
    for (const std::string& path : paths)
        if (below_unentered_folder(root->get(), path, unentered_folders)) changed->push_back(path);
    std::sort(changed->begin(), changed->end());
    changed->erase(std::unique(changed->begin(), changed->end()), changed->end());
    return changed;
}

// One path of a discard: HEAD's entry to write there, or none to remove it.
struct DiscardStep {
    std::string path;
    std::optional<repository::TreeEntryAt> head_entry;
    struct stat written {};
};

Result<std::vector<DiscardStep>> discard_steps(git_repository* repository, const git_tree* head, git_index* index,
                                               worktree::WorktreeWriter& writer,
                                               std::vector<std::string> changed) {
    std::vector<DiscardStep> steps;
    std::vector<std::string> unfound;
    for (std::string& path : changed) {
        if (writer.inside_nested_repository(path)) {
            write_ops_logger().info("Leaving '{}': it lies inside a nested repository", path);
            continue;
        }
        auto entry = repository::tree_entry_at(head, path.c_str());
        if (entry && entry->is_folder()) entry.reset();
        if (!entry) unfound.push_back(path);
        steps.push_back(DiscardStep{std::move(path), entry});
    }
    // A path the folder walk does not reach may still be HEAD's, under an entry whose name holds
    // a "/" (git's fsck: fullPathname): git reads it as that path, and writes it there.
    if (!unfound.empty()) {
        auto whole = head_entries_at(repository, head, index, unfound);
        if (!whole) return std::unexpected(std::move(whole.error()));
        for (DiscardStep& step : steps)
            if (auto it = whole->find(step.path); !step.head_entry && it != whole->end()) step.head_entry = it->second;
    }
    return steps;
}

// The working tree: removals first, deepest first (a folder HEAD has as a file is emptied
// before the file), then HEAD's entries written, with the cancel seen between files.
Result<void> land_steps(worktree::WorktreeWriter& writer, std::vector<DiscardStep>& steps,
                        const WriteCancellation& cancel) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->head_entry) continue;
        if (auto removed = writer.remove_file(it->path); !removed) return removed;
        if (auto go_on = stop_if_cancelled(cancel, 0, {}); !go_on) return go_on;
    }
    std::vector<DiscardStep*> kept;
    std::vector<worktree::WorktreeWriter::ObjectWrite> writes;
    for (DiscardStep& step : steps) {
        if (!step.head_entry) continue;
        kept.push_back(&step);
        writes.push_back({step.path, step.head_entry->id, step.head_entry->mode});
    }
    auto written = writer.write_objects(writes, [&](std::size_t i, const struct stat& st) -> Result<void> {
        kept[i]->written = st;
        return stop_if_cancelled(cancel, i + 1, kept[i]->path);
    });
    if (!written) return written;
    if (auto go_on = stop_if_cancelled(cancel, writes.size(), {}); !go_on) return go_on;
    return writer.verify_folders();
}

// The index: removals before additions, so that a file never meets its own folder there. HEAD's
// entry replaces a path's stage-0 entry in place; only a conflicted path has stages to turn into
// resolve-undo entries first (and a removal moves every entry after it). Then every path must be
// HEAD's: one that is not was left unwritten, and the discard says so rather than report a
// success the status contradicts.
Result<void> index_to_head(git_repository* repository, const git_tree* head, git_index* index,
                           const std::vector<DiscardStep>& steps) {
    for (const DiscardStep& step : steps)
        if (!step.head_entry && git_index_remove_bypath(index, step.path.c_str()) < 0) git_error_clear();
    const bool conflicted = git_index_has_conflicts(index) != 0;
    for (const DiscardStep& step : steps) {
        if (!step.head_entry) continue;
        if (conflicted && git_index_remove_bypath(index, step.path.c_str()) < 0) git_error_clear();
        const git_index_entry entry =
            worktree::written_index_entry(step.path.c_str(), step.head_entry->id, step.head_entry->mode, step.written);
        if (const int rc = git_index_add(index, &entry); rc < 0)
            return std::unexpected(git_failure(rc, "Failed to add path to index"));
    }
    std::vector<std::string> discarded_paths;
    for (const DiscardStep& step : steps) discarded_paths.push_back(step.path);
    auto left = paths_differing_from_head(repository, head, index, discarded_paths);
    if (!left) return std::unexpected(std::move(left.error()));
    if (!left->empty())
        return std::unexpected(BackendError::generic(fmt::format(
            "Could not discard changes to '{}'{}: HEAD's entry there could not be read or written, so the index "
            "would still differ from HEAD",
            left->front(), left->size() > 1 ? fmt::format(" and {} more paths", left->size() - 1) : std::string())));
    return {};
}

Result<void> discard_against_head(git_repository* repository, const git_tree* head,
                                  const filters::CheckoutMetadata& told, std::span<const std::string> requested,
                                  bool cleanup_state, std::optional<IndexLock> held,
                                  WriteCancellation cancel) {
    const bool requested_are_changes = held.has_value();
    if (auto refused = refuse_paths_git_refuses(head, requested); !refused) return refused;
    // As `git restore`: no file is written unless the index lock is ours.
    auto lock = held ? Result<IndexLock>(std::move(*held)) : IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto writer = worktree::WorktreeWriter::open(repository, discarded_among(requested));
    if (!writer) return std::unexpected(std::move(writer.error()));
    // What the discard replaces or removes is kept aside until the index is in: a failure puts it back.
    writer->record_undo();
    // From here on a failure puts back what was kept and names what was not.
    const auto failed = [&](const BackendError& error) {
        return std::unexpected(
            put_back_after(*writer, error, "The index is unchanged; `git checkout HEAD -- <path>` restores the rest"));
    };
    auto entered = remove_unentered_folders(*writer, requested);
    if (!entered) return failed(entered.error());
    auto inside = paths_inside_worktree(repository, head, *entered);
    if (!inside) return failed(inside.error());
    const std::span<const std::string> paths = *inside;
    // An empty path list would make the status list every path.
    if (paths.empty()) {
        if (cleanup_state) return cleanup_operation_state(repository, "Failed to cleanup repository state");
        return {};
    }
    auto changed = changed_paths(repository, paths, requested_are_changes);
    if (!changed) return failed(changed.error());
    git_index* const index = lock->index();
    auto steps = discard_steps(repository, head, index, *writer, std::move(*changed));
    if (!steps) return failed(steps.error());
    std::vector<std::pair<std::string_view, const git_oid*>> discarded;
    for (const DiscardStep& step : *steps)
        discarded.emplace_back(step.path, step.head_entry ? &step.head_entry->id : nullptr);
    auto attributes = attributes_after_discard(index, discarded);
    if (!attributes) return failed(attributes.error());
    writer->take_attributes_from(attributes->get());
    writer->describe_checkout(told);
    if (auto landed = land_steps(*writer, *steps, cancel); !landed) return failed(landed.error());
    if (auto in_index = index_to_head(repository, head, index, *steps); !in_index) return failed(in_index.error());
    if (auto staged = lock->stage(); !staged) return failed(staged.error());
    if (auto installed = lock->install(); !installed) return failed(installed.error());
    writer->drop_undo();

    if (cleanup_state) {
        if (auto cleaned = cleanup_operation_state(repository, "Failed to cleanup repository state"); !cleaned) {
            return cleaned;
        }
    }
    write_ops_logger().info("Discarded {} paths", requested.size());
    return {};
}

}  // namespace

Result<void> discard_changes(git_repository* repository, const std::optional<std::vector<std::string>>& paths,
                             bool cleanup_state, WriteCancellation cancel) {
    auto tree = head_tree(repository);
    if (!tree) return std::unexpected(std::move(tree.error()));
    std::vector<std::string> chosen;
    // Discard All lists what changed with the index lock held already: what the status saw is
    // what gets written over, and one status pass is enough.
    std::optional<IndexLock> lock;
    if (!paths && *tree) {
        auto acquired = IndexLock::acquire(repository);
        if (!acquired) return std::unexpected(std::move(acquired.error()));
        lock.emplace(std::move(*acquired));
    }
    if (paths) {
        for (const std::string& path : *paths) {
            if (auto checked = worktree::check_page_path(repository, path, tree->get()); !checked)
                return std::unexpected(checked.error());
        }
        auto kept = leaving_nested_repositories(repository, *paths);
        if (!kept) return std::unexpected(std::move(kept.error()));
        chosen = std::move(*kept);
    } else {
        auto all = status_paths(repository, nullptr);
        if (!all) return std::unexpected(std::move(all.error()));
        chosen = std::move(*all);
        auto root = worktree::open_worktree_root(repository);
        if (!root) return std::unexpected(std::move(root.error()));
        std::erase_if(chosen, [&root](const std::string& path) { return is_unentered_nested_repository(root->get(), path); });
    }
    if (chosen.empty()) {
        lock.reset();
        // Nothing to discard, but a paused operation's state files still go when asked: an
        // abort or a continue must not leave Git believing a cherry-pick is in progress.
        if (!paths && cleanup_state) return cleanup_operation_state(repository, "Failed to cleanup repository state");
        return {};
    }

    // A path no attributes file reaches is not tracked by LFS: asked of libgit2 only where one may.
    git_index* index = nullptr;
    if (git_repository_index(&index, repository) < 0) git_error_clear();
    const repository::IndexHandle owned_index(index);
    auto attributes = worktree::CheckoutContent::of_index(repository, index);
    for (const std::string& path : chosen) {
        if (attributes.may_set_attributes(path) && is_lfs_tracked_path(repository, path)) {
            return std::unexpected(BackendError::generic("Git LFS is not yet supported for discard operations."));
        }
    }

    if (*tree) {
        // A filter process is told HEAD's branch and commit, as git's counterparts tell them:
        // `git checkout HEAD -- <path>` for chosen paths, `git reset --hard` for all.
        auto head = resolve_head_commit(repository);
        if (!head) return std::unexpected(std::move(head.error()));
        const auto told = filters::checkout_metadata_of_head(
            repository, *head, paths ? filters::DetachedHead::NamedHead : filters::DetachedHead::Unnamed);
        return discard_against_head(repository, tree->get(), told, chosen, cleanup_state, std::move(lock), cancel);
    }
    return discard_on_unborn_branch(repository, chosen);
}

}  // namespace git_logic::worktree
