#include "git_logic/worktree/reset_merge.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "git_logic/commits/literal_pathspec.hpp"
#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/refs/branch_ops.hpp"
#include "git_logic/refs/branch_reference.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "git_logic/worktree/write_cancellation.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using refs::attach_head;
using refs::update_head_reference;

using commits::LiteralPathSpec;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

using ConflictIteratorHandle = repository::GitHandle<git_index_conflict_iterator, git_index_conflict_iterator_free>;

BackendError failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

struct TreeEntryData {
    git_oid id;
    git_filemode_t mode;
};

// What a path looks like before the reset.
struct PathState {
    bool conflicted = false;
    bool in_index = false;  // any stage
    std::optional<TreeEntryData> target;
    // The stage-0 entry already names the target's object, and its file is checked unchanged
    // below: nothing is written there, and the entry keeps its stat data.
    std::optional<git_index_entry> kept;
};

Result<repository::TreeHandle> commit_tree(git_repository* repository, const ObjectId& commit_id) {
    git_commit* raw = nullptr;
    const git_oid oid = commit_id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::CommitHandle commit(raw);
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return repository::TreeHandle(raw_tree);
}

void add_delta_paths(const git_diff* diff, std::set<std::string>& paths) {
    const std::size_t n = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (delta->old_file.path) paths.insert(delta->old_file.path);
        if (delta->new_file.path) paths.insert(delta->new_file.path);
    }
}

// Conflicted paths of the index.
Result<std::set<std::string>> conflicted_paths(git_index* index) {
    std::set<std::string> paths;
    git_index_conflict_iterator* raw = nullptr;
    if (const int rc = git_index_conflict_iterator_new(&raw, index); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    ConflictIteratorHandle it(raw);
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    int rc = 0;
    while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get())) == 0) {
        for (const git_index_entry* e : {ancestor, ours, theirs})
            if (e != nullptr) paths.insert(e->path);
    }
    if (rc != GIT_ITEROVER) return std::unexpected(BackendError::from_git_error(rc));
    git_error_clear();
    return paths;
}

// Paths among `paths` whose working-tree file differs from its index entry (a missing file
// does not count: git recreates or removes it).
Result<std::vector<std::string>> unstaged_changes(git_repository* repository, git_index* index,
                                                  const std::vector<std::string>& paths) {
    if (paths.empty()) return std::vector<std::string>{};
    const LiteralPathSpec pathspec(paths);
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_TYPECHANGE;
    options.pathspec = pathspec.array;
    git_diff* raw = nullptr;
    if (const int rc = git_diff_index_to_workdir(&raw, repository, index, &options); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::DiffHandle diff(raw);
    // A path also matches what lies below it (a conflicted d/x below a file d, say): only the
    // paths asked about count.
    const std::set<std::string_view> asked(paths.begin(), paths.end());
    std::vector<std::string> changed;
    const std::size_t n = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status == GIT_DELTA_DELETED) continue;
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (asked.contains(path)) changed.emplace_back(path);
    }
    return changed;
}

// The first file below the folder `folder` that is neither in the index nor ignored (a nested
// repository counts as one): someone's work that replacing the folder by a file would lose.
Result<std::optional<std::string>> untracked_in_folder(git_repository* repository, git_index* index,
                                                       const std::string& folder) {
    const std::vector<std::string> paths{folder};
    const LiteralPathSpec pathspec(paths);
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    // Ignored files too: libgit2 reads a linked ".gitignore", so git's own rules decide.
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                    GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS;
    options.pathspec = pathspec.array;
    git_diff* raw = nullptr;
    if (const int rc = git_diff_index_to_workdir(&raw, repository, index, &options); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::DiffHandle diff(raw);
    std::optional<rules::IgnoreLookup> ignore;
    const std::size_t n = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status != GIT_DELTA_UNTRACKED && delta->status != GIT_DELTA_IGNORED) continue;
        const std::string_view path = delta->new_file.path;
        if (!worktree::is_at_or_below(folder, path)) continue;
        if (!ignore) ignore.emplace(rules::IgnoreLookup::load(repository));
        const bool folder_entry = path.ends_with('/');
        if (!ignore->excluded(folder_entry ? path.substr(0, path.size() - 1) : path, folder_entry))
            return std::optional<std::string>(delta->new_file.path);
    }
    return std::optional<std::string>{};
}

// The lock file of the reference the reset moves at its end (HEAD itself, or the branch HEAD
// names): held by another program, the move would fail after the files were written, so the
// reset is refused before anything changes.
Result<void> reference_lock_free(git_repository* repository, bool head_itself) {
    std::filesystem::path lock = std::filesystem::path(git_repository_path(repository)) / "HEAD.lock";
    if (!head_itself) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, repository, "HEAD") == 0) {
            repository::ReferenceHandle head(raw);
            if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC)
                lock = std::filesystem::path(git_repository_commondir(repository)) /
                       (std::string(git_reference_symbolic_target(head.get())) + ".lock");
        } else {
            git_error_clear();
        }
    }
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(lock, ec)))
        return std::unexpected(BackendError::lock_held(lock.string()));
    return {};
}

using PathStates = std::map<std::string, PathState>;

// The paths the reset concerns: the conflicted ones, what the index stages against HEAD, and what
// differs between HEAD and the target.
Result<std::set<std::string>> paths_concerned(git_repository* repository, git_index* index, git_tree* head_tree,
                                              git_tree* target_tree, bool head_moves,
                                              const std::set<std::string>& conflicted) {
    std::set<std::string> touched = conflicted;
    {
        git_diff* raw = nullptr;
        if (const int rc = git_diff_tree_to_index(&raw, repository, head_tree, index, nullptr); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        repository::DiffHandle staged(raw);
        add_delta_paths(staged.get(), touched);
    }
    if (head_moves) {
        git_diff* raw = nullptr;
        if (const int rc = git_diff_tree_to_tree(&raw, repository, head_tree, target_tree, nullptr); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        repository::DiffHandle moved(raw);
        add_delta_paths(moved.get(), touched);
    }
    return touched;
}

// What each concerned path is before the reset and becomes; `to_verify` gets the tracked paths
// whose files must be unchanged.
PathStates states_of(git_index* index, git_tree* target_tree, int root, const std::set<std::string>& touched,
                     const std::set<std::string>& conflicted, std::vector<std::string>& to_verify) {
    PathStates states;
    for (const std::string& path : touched) {
        PathState state;
        state.conflicted = conflicted.contains(path);
        state.in_index = state.conflicted || git_index_get_bypath(index, path.c_str(), 0) != nullptr;
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, target_tree, path.c_str()) == 0) {
            repository::TreeEntryHandle entry(raw_entry);
            // A folder there is no entry of its own: its files are paths of their own.
            if (git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_TREE)
                state.target = TreeEntryData{*git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get())};
        } else {
            git_error_clear();
        }
        if (!state.conflicted && state.in_index) {
            to_verify.push_back(path);
            const git_index_entry* current = git_index_get_bypath(index, path.c_str(), 0);
            if (current != nullptr && state.target && current->mode == state.target->mode &&
                git_oid_equal(&current->id, &state.target->id) && worktree::lstat_beneath(root, path))
                state.kept = *current;
        }
        states.emplace(path, std::move(state));
    }
    return states;
}

// A file standing where a restored path needs a folder may go only when the reset restores that
// file too (tracked, and verified unchanged).
worktree::MayRemoveFile restored_too(const PathStates& states) {
    return [&states](std::string_view leading) {
        const auto it = states.find(std::string(leading));
        return it != states.end() && it->second.in_index;
    };
}

// The refusals of a reset that would lose someone's work, as git's; otherwise the untracked
// folders that give way to restored files.
Result<std::vector<std::string>> refuse_what_would_be_lost(git_repository* repository, git_index* index, int root,
                                                           const PathStates& states,
                                                           const std::vector<std::string>& to_verify) {
    for (const auto& [path, state] : states)
        if (state.target && !git_accepts_path(path, state.target->mode)) return std::unexpected(path_git_refuses(path));
    // A folder standing where a restored file goes gives way when all it holds is tracked (the
    // reset removes it, verified unchanged below) or ignored, as git replaces it; anything else
    // there, and a link in place of one of its folders, is in the way (git refuses to overwrite
    // the untracked file or link).
    std::vector<std::string> folders_replaced;
    for (const auto& [path, state] : states) {
        if (state.in_index || !state.target) continue;
        // (A file in place of one of its folders is looked at below.)
        bool in_the_way = worktree::what_stands_in_the_way(root, path).block == worktree::PathBlock::Link;
        if (const auto st = worktree::lstat_beneath(root, path); st && !in_the_way) {
            in_the_way = !S_ISDIR(st->st_mode);
            if (!in_the_way) {
                auto untracked = untracked_in_folder(repository, index, path);
                if (!untracked) return std::unexpected(untracked.error());
                in_the_way = untracked->has_value();
                if (!in_the_way) folders_replaced.push_back(path);
            }
        }
        if (in_the_way)
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot restore '{}': an untracked file is in the way. Move or remove it first.", path)));
    }
    auto unstaged = unstaged_changes(repository, index, to_verify);
    if (!unstaged) return std::unexpected(unstaged.error());
    if (!unstaged->empty())
        return std::unexpected(BackendError::generic(fmt::format(
            "Cannot restore '{}': it has changes that are not staged and would be lost. Commit or stash them first.",
            unstaged->front())));
    // Anything else where a restored path needs a folder is someone's work (git: "Entry '...'
    // not uptodate. Cannot merge.").
    const worktree::MayRemoveFile may_remove = restored_too(states);
    for (const auto& [path, state] : states) {
        if (!state.target) continue;
        if (const auto obstacle = worktree::what_stands_in_the_way(root, path);
            obstacle.block == worktree::PathBlock::File && !may_remove(obstacle.at))
            return std::unexpected(BackendError::generic(fmt::format(
                "Cannot restore '{}': '{}' is a file where its folder should be, and it would be lost. Move or remove "
                "it first.",
                path, obstacle.at)));
    }
    return folders_replaced;
}

// The files and then the index, through the working-tree writer: a link in place of one of a
// restored path's folders gives way to a real folder, a link at the path itself (a conflicted file
// the user replaced, say) to the restored file, and what a link points to is never touched. What
// the reset replaces or removes (conflicted files among them) is kept aside until the index is
// in: a failure puts it back.
Result<void> write_the_reset(git_repository* repository, IndexLock& lock, const PathStates& states,
                             const std::vector<std::string>& folders_replaced, git_tree* target_tree,
                             const ObjectId& target, const filters::CheckoutMetadata& told,
                             WriteCancellation cancel) {
    git_index* const index = lock.index();
    auto writer = worktree::WorktreeWriter::open(repository, restored_too(states));
    if (!writer) return std::unexpected(std::move(writer.error()));
    writer->take_attributes_from(target_tree);
    writer->describe_checkout(told);
    writer->record_undo();
    const auto failed = [&](const BackendError& error) {
        return std::unexpected(put_back_after(
            *writer, error,
            fmt::format("The index and HEAD are unchanged; `git reset --merge {}` finishes the reset", target.short_hex())));
    };
    for (const std::string& folder : folders_replaced)
        if (auto removed = writer->remove_all(folder); !removed) return failed(removed.error());
    // What the reset removes goes first (deepest first), with the folders it leaves empty.
    for (auto it = states.rbegin(); it != states.rend(); ++it)
        if (!it->second.target && it->second.in_index)
            if (auto removed = writer->remove_file(it->first); !removed) return failed(removed.error());
    if (auto go_on = stop_if_cancelled(cancel, 0, {}); !go_on) return failed(go_on.error());
    std::vector<std::pair<const std::string*, git_index_entry>> entries;
    std::vector<worktree::WorktreeWriter::ObjectWrite> writes;
    std::vector<std::size_t> entry_of_write;
    for (const auto& [path, state] : states) {
        if (!state.target) continue;
        if (!state.kept) {
            entry_of_write.push_back(entries.size());
            writes.push_back({path, state.target->id, state.target->mode});
        }
        entries.emplace_back(&path, state.kept ? *state.kept : git_index_entry{});
    }
    auto written = writer->write_objects(writes, [&](std::size_t i, const struct stat& st) -> Result<void> {
        auto& [path, entry] = entries[entry_of_write[i]];
        entry = worktree::written_index_entry(path->c_str(), writes[i].id, writes[i].mode, st);
        return stop_if_cancelled(cancel, i + 1, *path);
    });
    if (!written) return failed(written.error());
    if (auto go_on = stop_if_cancelled(cancel, writes.size(), {}); !go_on) return failed(go_on.error());
    if (auto folders = writer->verify_folders(); !folders) return failed(folders.error());
    // Then the index in memory: every path's entries go, the target's come in.
    for (const auto& [path, state] : states) {
        if (state.conflicted && git_index_conflict_remove(index, path.c_str()) < 0) git_error_clear();
        if (git_index_remove(index, path.c_str(), 0) < 0) git_error_clear();
    }
    for (auto& [path, entry] : entries) {
        entry.path = path->c_str();
        if (const int rc = git_index_add(index, &entry); rc < 0) return failed(failure(rc, "Failed to add path to index"));
    }
    if (auto staged = lock.stage(); !staged) return failed(staged.error());
    if (auto installed = lock.install(); !installed) return failed(installed.error());
    writer->drop_undo();
    return {};
}

// The files and the index stand at the target: HEAD follows, and a HEAD that does not says so.
Result<void> move_head(git_repository* repository, const ObjectId& target, const ObjectId& head,
                       std::string_view reflog_message, const std::optional<std::string>& attach_to) {
    const auto head_not_moved = [&](const BackendError& error, std::string_view mend) -> Result<void> {
        write_ops_logger().error("Reset the files and the index to {}, but not HEAD: {}", target, error.display());
        return std::unexpected(BackendError::generic(fmt::format(
            "{}. The files and the index were reset to {} already; `{}` finishes the reset", error.display(),
            target.short_hex(), mend)));
    };
    if (attach_to) {
        if (auto attached = attach_head(repository, *attach_to,
                                        fmt::format("Failed to re-attach HEAD to original branch for abort for reference {}",
                                                    *attach_to));
            !attached)
            return head_not_moved(attached.error(), fmt::format("git symbolic-ref HEAD {}", *attach_to));
    } else if (head != target) {
        if (auto moved = update_head_reference(repository, target, head, reflog_message); !moved)
            return head_not_moved(moved.error(), fmt::format("git reset --soft {}", target.short_hex()));
    }
    return {};
}

}  // namespace

Result<void> reset_merge(git_repository* repository, const ObjectId& target, const filters::CheckoutMetadata& told,
                         std::string_view reflog_message,
                         const std::optional<std::string>& attach_to,
                         const std::function<Result<void>()>& before_head_moves, WriteCancellation cancel) {
    // Every path below the working directory is reached without following links: a path beyond
    // a symbolic link in a leading folder is not in the working tree, as git sees it.
    auto root = worktree::open_worktree_root(repository);
    if (!root) return std::unexpected(root.error());

    auto head = resolve_head_commit(repository);
    if (!head) return std::unexpected(head.error());
    auto head_tree = commit_tree(repository, *head);
    if (!head_tree) return std::unexpected(head_tree.error());
    auto target_tree = commit_tree(repository, target);
    if (!target_tree) return std::unexpected(target_tree.error());

    if (attach_to || *head != target) {
        if (auto free = reference_lock_free(repository, attach_to.has_value()); !free) return free;
    }

    // As git: nothing is written unless the index lock is ours, and it is held until the index
    // describes the files written.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    git_index* const index = lock->index();

    auto conflicted = conflicted_paths(index);
    if (!conflicted) return std::unexpected(conflicted.error());
    auto touched = paths_concerned(repository, index, head_tree->get(), target_tree->get(), *head != target, *conflicted);
    if (!touched) return std::unexpected(touched.error());
    std::vector<std::string> to_verify;
    const PathStates states = states_of(index, target_tree->get(), root->get(), *touched, *conflicted, to_verify);
    auto folders_replaced = refuse_what_would_be_lost(repository, index, root->get(), states, to_verify);
    if (!folders_replaced) return std::unexpected(std::move(folders_replaced.error()));
    if (auto written = write_the_reset(repository, *lock, states, *folders_replaced, target_tree->get(), target, told, cancel);
        !written)
        return written;

    if ((attach_to || *head != target) && before_head_moves) {
        if (auto r = before_head_moves(); !r) return r;
    }
    if (auto moved = move_head(repository, target, *head, reflog_message, attach_to); !moved) return moved;
    write_ops_logger().info("Reset with merge semantics to {}: {} paths restored", target, states.size());
    return {};
}

}  // namespace git_logic::worktree
