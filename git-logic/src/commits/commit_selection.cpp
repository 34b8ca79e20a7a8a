/*
 * Decides whether the files chosen for a commit may be committed given the state of the index. A
 * chosen path that is still in conflict is refused unless its change says how to resolve it.
 * During a merge the selection must also cover each conflicted path and each path staged against
 * the head tree, since a merge commit that left some out would record the merge without them.
 * Nothing is changed by the check.
 */
#include "git_logic/commits/commit_selection.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::commits {

using shared_contracts::BackendError;
using shared_contracts::FileModificationIntent;
using shared_contracts::Result;

namespace {

using IndexHandle = repository::GitHandle<git_index, git_index_free>;
using ConflictIteratorHandle = repository::GitHandle<git_index_conflict_iterator, git_index_conflict_iterator_free>;
using DiffHandle = repository::GitHandle<git_diff, git_diff_free>;

BackendError unresolved(const std::string& path) {
    return BackendError::generic(fmt::format(
        "Resolve the conflict in '{}' first: the index still holds its conflicting versions. Choose ours, theirs or "
        "your merged file for it, then commit.",
        path));
}

// True when the new content is itself taken from the conflict, which is what lets a path pass
// although the index still lists it as conflicted.
bool resolves_conflict(const FileModificationIntent& intent) {
    const auto* update = std::get_if<shared_contracts::modification_action::AddOrUpdate>(&intent.action);
    return update != nullptr &&
           (std::holds_alternative<shared_contracts::content_source::ConflictFromIndex>(update->source) ||
            std::holds_alternative<shared_contracts::content_source::ConflictFromConflictData>(update->source));
}

// A set, because the sides of one conflict usually share a path and it should be listed once.
Result<std::set<std::string>> conflicted_paths(git_index* index) {
    git_index_conflict_iterator* raw = nullptr;
    if (const int rc = git_index_conflict_iterator_new(&raw, index); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    ConflictIteratorHandle iterator(raw);
    std::set<std::string> paths;
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    for (;;) {
        const int rc = git_index_conflict_next(&ancestor, &ours, &theirs, iterator.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(BackendError::from_git_error(rc));
        // A side is null when it has no version of the file, for example when one branch deleted
        // it. The path is copied because the entries belong to the index.
        for (const git_index_entry* e : {ancestor, ours, theirs})
            if (e != nullptr) paths.insert(e->path);
    }
    git_error_clear();
    return paths;
}

// Paths whose index entry differs from the tree's, conflicts aside.
Result<std::vector<std::string>> staged_paths(git_repository* repository, const git_tree* head_tree, git_index* index) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    git_diff* raw = nullptr;
    // The cast is needed only because libgit2 takes a non-const tree. A null tree is compared as
    // an empty one, so everything in the index then counts as staged.
    if (const int rc = git_diff_tree_to_index(&raw, repository, const_cast<git_tree*>(head_tree), index, &options); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    DiffHandle diff(raw);
    std::vector<std::string> paths;
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        // Conflicted paths are checked separately by the caller, before this list is used.
        if (delta->status == GIT_DELTA_CONFLICTED) continue;
        paths.emplace_back(delta->new_file.path ? delta->new_file.path : delta->old_file.path);
    }
    return paths;
}

}  // namespace

Result<void> check_commit_selection(git_repository* repository, const git_tree* head_tree,
                                    std::span<const FileModificationIntent> intents, bool merging) {
    git_index* raw = nullptr;
    if (const int rc = git_repository_index(&raw, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    IndexHandle index(raw);
    // The repository hands out a cached index. Passing 0 reloads it only if the file on disk has
    // changed, for instance through a git command run meanwhile.
    if (const int rc = git_index_read(index.get(), 0); rc < 0) return std::unexpected(BackendError::from_git_error(rc));

    auto conflicts = conflicted_paths(index.get());
    if (!conflicts) return std::unexpected(std::move(conflicts.error()));
    std::set<std::string> named;
    for (const FileModificationIntent& intent : intents) {
        // Recorded before the checks below can skip ahead, so a change that resolves a conflict
        // also counts as chosen. Both ends of a rename count, as the index may show the old path
        // as deleted.
        named.insert(intent.path);
        if (intent.old_path) named.insert(*intent.old_path);
        if (resolves_conflict(intent)) continue;
        if (conflicts->contains(intent.path)) return std::unexpected(unresolved(intent.path));
        if (intent.old_path && conflicts->contains(*intent.old_path)) return std::unexpected(unresolved(*intent.old_path));
    }
    // Outside a merge a partial selection is normal, so conflicts and staged changes in paths not
    // chosen do not stop the commit.
    if (!merging) return {};

    // Conflicts come before staged paths, so the user is first told what has to be resolved.
    for (const std::string& path : *conflicts)
        if (!named.contains(path)) return std::unexpected(unresolved(path));
    auto staged = staged_paths(repository, head_tree, index.get());
    if (!staged) return std::unexpected(std::move(staged.error()));
    std::string left_out;
    for (const std::string& path : *staged) {
        if (named.contains(path)) continue;
        // Builds a quoted list: with a, b and c staged and only a chosen, it becomes "'b', 'c'".
        left_out += left_out.empty() ? "'" : ", '";
        left_out += path + "'";
    }
    if (left_out.empty()) return {};
    return std::unexpected(BackendError::generic(fmt::format(
        "{} The merge also changed {}: commit them together with your files.", kPartialCommitDuringMerge, left_out)));
}

}  // namespace git_logic::commits
