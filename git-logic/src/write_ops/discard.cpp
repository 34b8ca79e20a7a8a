#include "git_logic/write_ops/discard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/nested_repository.hpp"
#include "git_logic/read_ops/object_lookup.hpp"
#include "git_logic/read_ops/page_path_check.hpp"
#include "git_logic/read_ops/worktree_path.hpp"
#include "git_logic/write_ops/index_lock.hpp"
#include "git_logic/write_ops/literal_pathspec.hpp"
#include "git_logic/write_ops/state_cleanup.hpp"
#include "git_logic/write_ops/tree_from_intents_workdir.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {
namespace {

using PathSpec = LiteralPathSpec;

using shared_contracts::BackendError;
using shared_contracts::Result;
using StatusListHandle = read_ops::GitHandle<git_status_list, git_status_list_free>;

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

Result<std::vector<std::string>> status_paths(git_repository* repository, const PathSpec* pathspec) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.flags = kStatusFlags;
    if (pathspec != nullptr) {
        options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
        options.pathspec = pathspec->array;
    }
    git_status_list* raw = nullptr;
    if (const int rc = git_status_list_new(&raw, repository, &options); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    StatusListHandle list(raw);
    std::vector<std::string> paths;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        // Names are bytes: one that is not UTF-8 is discarded like any other.
        if (const char* path = status_entry_path(git_status_byindex(list.get(), i))) paths.emplace_back(path);
    }
    return paths;
}

// The status lists an untracked folder that holds any ".git" as one entry with a trailing "/"
// and never enters it, and neither does the checkout. Only a repository of its own (git's rule)
// is left whole; any other such folder is untracked as a whole.
bool is_unentered_folder(std::string_view status_path) { return status_path.ends_with('/'); }

bool is_nested_repository(int root, std::string_view status_path) {
    if (!is_unentered_folder(status_path)) return false;
    const std::string folder(status_path.substr(0, status_path.size() - 1));
    return read_ops::is_nested_repository(root, folder.c_str());
}

// Removes the untracked folders among `paths` that the checkout would not enter, as `git clean
// -d` removes them (a repository nested deeper inside stays); the other paths are returned.
Result<std::vector<std::string>> remove_unentered_folders(int root, std::span<const std::string> paths) {
    std::vector<std::string> rest;
    rest.reserve(paths.size());
    for (const std::string& path : paths) {
        if (!is_unentered_folder(path)) {
            rest.push_back(path);
            continue;
        }
        if (const int err = read_ops::remove_beneath(root, std::string_view(path).substr(0, path.size() - 1)); err != 0)
            return std::unexpected(shared_contracts::with_context(
                "Failed to discard changes", std::error_code(err, std::generic_category()).message()));
    }
    return rest;
}

// The requested paths with every nested repository left out, as `git clean -d` leaves them: a
// path at or above one is replaced by the changed paths below it that lie outside it.
Result<std::vector<std::string>> leaving_nested_repositories(git_repository* repository,
                                                             const std::vector<std::string>& requested) {
    // Only a folder can be or hold a repository: a list of files needs no status pass.
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    const auto is_folder = [&root](const std::string& path) {
        const auto st = read_ops::lstat_beneath(root->get(), path);
        return st && S_ISDIR(st->st_mode);
    };
    if (std::none_of(requested.begin(), requested.end(), is_folder)) return requested;

    const PathSpec pathspec(requested);
    auto listed = status_paths(repository, &pathspec);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::string_view> nested;
    std::vector<std::string> unentered;
    for (const std::string& path : *listed) {
        if (is_nested_repository(root->get(), path)) nested.push_back(std::string_view(path).substr(0, path.size() - 1));
        else if (is_unentered_folder(path)) unentered.push_back(path);
    }
    if (nested.empty() && unentered.empty()) return requested;

    std::vector<std::string> kept;
    auto keep = [&kept](const std::string& path) {
        if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
    };
    for (const std::string& path : requested) {
        const auto holds = [&path](std::string_view repo) { return read_ops::is_at_or_below(path, repo); };
        if (std::none_of(nested.begin(), nested.end(), holds)) {
            keep(path);
            for (const std::string& folder : unentered)
                if (read_ops::is_at_or_below(path, std::string_view(folder).substr(0, folder.size() - 1))) keep(folder);
            continue;
        }
        for (const std::string& changed : *listed) {
            if (!read_ops::is_at_or_below(path, changed)) continue;
            if (is_nested_repository(root->get(), changed)) {
                write_ops_logger().info("Leaving the nested repository '{}'", changed);
                continue;
            }
            if (std::none_of(nested.begin(), nested.end(), [&](std::string_view repo) { return read_ops::is_at_or_below(repo, changed); }))
                keep(changed);
        }
    }
    return kept;
}

// The index entry of a path the checkout could not make match HEAD: HEAD's own entry for a
// submodule (its working tree is not ours to move: it stays modified, never staged), the
// working tree's file for any other path that is there. A path missing from the working tree
// (a file staged below a folder that was then removed, where HEAD has a file) takes HEAD's
// entry, or none when HEAD has no file there, as `git reset --hard` leaves it.
int restore_index_entry(git_index* index, int root, const git_tree* head, const std::string& path) {
    std::optional<git_index_entry> in_head;
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, head, path.c_str()) == 0) {
        const read_ops::TreeEntryHandle entry(raw);
        if (git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_TREE) {
            in_head.emplace();
            in_head->mode = git_tree_entry_filemode(entry.get());
            in_head->id = *git_tree_entry_id(entry.get());
            in_head->path = path.c_str();
        }
    } else {
        git_error_clear();
    }
    if (in_head && in_head->mode == GIT_FILEMODE_COMMIT) return git_index_add(index, &*in_head);
    if (read_ops::lstat_beneath(root, path)) return git_index_add_bypath(index, path.c_str());
    if (in_head) return git_index_add(index, &*in_head);
    if (const int rc = git_index_remove_bypath(index, path.c_str()); rc < 0) return rc;
    return 0;
}

// HEAD's tree, or nothing on an unborn branch.
Result<read_ops::TreeHandle> head_tree(git_repository* repository) {
    git_reference* raw_head = nullptr;
    if (const int rc = git_repository_head(&raw_head, repository); rc < 0) {
        if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) {
            git_error_clear();
            return read_ops::TreeHandle();
        }
        return std::unexpected(BackendError::from_git_error(rc));
    }
    read_ops::ReferenceHandle head(raw_head);
    git_object* raw_tree = nullptr;
    if (const int rc = git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    return read_ops::TreeHandle(reinterpret_cast<git_tree*>(raw_tree));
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

// The paths the checkout may write. A path that lies beyond a symbolic link in the working tree
// is restored as git checkout -- <path> restores it: HEAD's folder replaces the link (the link
// itself goes, never what it points to). A path HEAD does not hold is not in the working tree at
// all and is left out, so nothing is written through the link.
// A file standing where a folder of a restored path belongs goes only when that file is itself
// one of the paths being discarded (Discard All, or both chosen); otherwise it would be lost.
Result<std::vector<std::string>> paths_inside_worktree(git_repository* repository, const git_tree* head,
                                                       std::span<const std::string> paths) {
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    const std::unordered_set<std::string_view> discarded(paths.begin(), paths.end());
    const read_ops::MayRemoveFile discarded_too = [&discarded](std::string_view leading) {
        return discarded.contains(leading);
    };
    std::vector<std::string> inside;
    inside.reserve(paths.size());
    for (const std::string& path : paths) {
        if (!read_ops::is_beyond_symlink(root->get(), path)) {
            inside.push_back(path);
            continue;
        }
        if (!tree_has_path(head, path)) {
            write_ops_logger().warn("Skipping '{}': it lies beyond a symbolic link", path);
            continue;
        }
        if (const auto file = read_ops::file_in_leading_folders(root->get(), path); file && !discarded_too(*file)) {
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot discard changes to '{}': '{}' is a file where its folder should be, and it would be lost. "
                "Discard it too, or move or remove it first.",
                path, *file)));
        }
        if (const int err = read_ops::make_leading_folders_real(root->get(), path, discarded_too); err != 0) {
            return std::unexpected(shared_contracts::with_context("Failed to discard changes",
                                                                  std::error_code(err, std::generic_category()).message()));
        }
        inside.push_back(path);
    }
    return inside;
}

// A symbolic link standing at a discarded path or anywhere below it, where HEAD has a file,
// link or folder, gives way before the checkout writes HEAD's there, as `git checkout HEAD --
// <path>` replaces it: the checkout would write through it into whatever it points to. A link
// HEAD has nothing for is untracked: the checkout removes it itself (the link, never what it
// points to), and an ignored one stays.
Result<void> replace_links_head_restores(git_repository* repository, const git_tree* head,
                                         std::span<const std::string> paths) {
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    const read_ops::WrittenThere in_head = [head](std::string_view path) {
        return read_ops::tree_entry_at(head, std::string(path).c_str()).has_value();
    };
    if (const int err = read_ops::replace_links_in_the_way(root->get(), paths, read_ops::LinkSearch::AtOrBelow, in_head);
        err != 0)
        return std::unexpected(shared_contracts::with_context("Failed to discard changes",
                                                              std::error_code(err, std::generic_category()).message()));
    return {};
}

Result<void> discard_against_head(git_repository* repository, const git_tree* head,
                                  std::span<const std::string> requested, bool cleanup_state) {
    // As `git restore`: no file is written unless the index lock is ours.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    auto entered = remove_unentered_folders(root->get(), requested);
    if (!entered) return std::unexpected(std::move(entered.error()));
    auto inside = paths_inside_worktree(repository, head, *entered);
    if (!inside) return std::unexpected(std::move(inside.error()));
    const std::span<const std::string> paths = *inside;
    // An empty path list would make the checkout write every path.
    if (paths.empty()) {
        if (cleanup_state) return cleanup_operation_state(repository, "Failed to cleanup repository state");
        return {};
    }
    if (auto r = replace_links_head_restores(repository, head, paths); !r) return r;
    const PathSpec pathspec(paths);
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_REMOVE_UNTRACKED |
                                GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.paths = pathspec.array;
    if (const int rc = git_checkout_head(repository, &options); rc < 0) {
        return std::unexpected(git_failure(rc, "Failed to discard changes"));
    }

    auto remaining = status_paths(repository, &pathspec);
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    for (const std::string& path : *remaining) {
        if (is_unentered_folder(path)) continue;
        if (const int rc = restore_index_entry(lock->index(), root->get(), head, path); rc < 0) {
            return std::unexpected(git_failure(rc, "Failed to add path to index"));
        }
    }
    if (auto staged = lock->stage(); !staged) return staged;
    if (auto installed = lock->install(); !installed) return installed;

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
                             bool cleanup_state) {
    auto tree = head_tree(repository);
    if (!tree) return std::unexpected(std::move(tree.error()));
    std::vector<std::string> chosen;
    if (paths) {
        for (const std::string& path : *paths) {
            if (auto checked = read_ops::check_page_path(repository, path, tree->get()); !checked)
                return std::unexpected(checked.error());
        }
        auto kept = leaving_nested_repositories(repository, *paths);
        if (!kept) return std::unexpected(std::move(kept.error()));
        chosen = std::move(*kept);
    } else {
        auto all = status_paths(repository, nullptr);
        if (!all) return std::unexpected(std::move(all.error()));
        chosen = std::move(*all);
        auto root = read_ops::open_worktree_root(repository);
        if (!root) return std::unexpected(std::move(root.error()));
        std::erase_if(chosen, [&root](const std::string& path) { return is_nested_repository(root->get(), path); });
    }
    if (chosen.empty()) {
        // Nothing to discard, but a paused operation's state files still go when asked: an
        // abort or a continue must not leave Git believing a cherry-pick is in progress.
        if (!paths && cleanup_state) return cleanup_operation_state(repository, "Failed to cleanup repository state");
        return {};
    }

    for (const std::string& path : chosen) {
        if (is_lfs_tracked_path(repository, path)) {
            return std::unexpected(BackendError::generic("Git LFS is not yet supported for discard operations."));
        }
    }

    if (*tree) return discard_against_head(repository, tree->get(), chosen, cleanup_state);
    return discard_on_unborn_branch(repository, chosen);
}

}  // namespace git_logic::write_ops
