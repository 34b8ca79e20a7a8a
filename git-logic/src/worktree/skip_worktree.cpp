/*
 * Splits the paths that differ between two trees into those to write to the working tree and those
 * to leave out of it, and moves the index along for the second group. An index without
 * skip-worktree entries ends this at once. Otherwise the flag on a path's index entry decides, and
 * the cone read from info/sparse-checkout is asked only about added paths that have no entry yet.
 * The skipped list from sparse_checkout_paths is in the form take_skipped_entries takes, which
 * then updates entries without touching files.
 */
#include "git_logic/worktree/skip_worktree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::worktree {

using shared_contracts::Result;

bool is_skip_worktree(const git_index_entry& entry) {
    return (entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
}

// Only stage 0 is looked up, so a null path, an unknown path and a path that has just conflict
// stages all count as not skipped.
bool is_skip_worktree_path(git_index* index, const char* path) {
    const git_index_entry* entry = path == nullptr ? nullptr : git_index_get_bypath(index, path, 0);
    return entry != nullptr && is_skip_worktree(*entry);
}

// Parents match a file's folder exactly, while recursive folders match as a prefix. With "a/" in
// parents and "a/b/" in recursive, "a/x" and "a/b/c/x" are inside but "a/d/x" is not. The trailing
// slash on both sides keeps "src/" from matching "src2/x".
bool SparseCone::contains(std::string_view path) const {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return true;  // files at the top are always there
    const std::string_view folder = path.substr(0, slash + 1);
    for (const std::string& p : parents)
        if (folder == p) return true;
    for (const std::string& r : recursive)
        if (folder.starts_with(r)) return true;
    return false;
}

// Gives nullopt both when the file can't be opened and when one line is not in cone form, so a
// caller never gets half a cone. An empty file still gives a cone, which holds just the top-level
// files.
std::optional<SparseCone> read_sparse_cone(git_repository* repository) {
    std::ifstream file(std::filesystem::path(git_repository_path(repository)) / "info" / "sparse-checkout");
    if (!file) return std::nullopt;
    std::vector<std::string> included;
    std::vector<std::string> not_recursive;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line == "/*" || line == "!/*/") continue;
        if (line.size() > 4 && line.starts_with("!/") && line.ends_with("/*/")) {
            not_recursive.push_back(line.substr(2, line.size() - 4));  // "dir/"
        } else if (line.size() > 2 && line.front() == '/' && line.back() == '/' && line.find('*') == std::string::npos &&
                   line.find('!') == std::string::npos) {
            // Dropping the leading slash turns "/a/b/" into "a/b/", the same form as in
            // not_recursive, which the comparison below relies on.
            included.push_back(line.substr(1));
        } else {
            return std::nullopt;  // not in cone form
        }
    }
    SparseCone cone;
    for (std::string& folder : included) {
        const bool parent = std::find(not_recursive.begin(), not_recursive.end(), folder) != not_recursive.end();
        (parent ? cone.parents : cone.recursive).push_back(std::move(folder));
    }
    return cone;
}

namespace {

bool has_skip_worktree_entry(git_index* index) {
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry != nullptr && is_skip_worktree(*entry)) return true;
    }
    return false;
}

}  // namespace

Result<std::optional<SparseCheckoutPaths>> sparse_checkout_paths(git_repository* repository, git_index* index,
                                                                 const git_tree* old_tree, const git_tree* new_tree) {
    // An empty optional means there is nothing sparse to respect, which differs from a result with
    // two empty lists. Testing this first spares an ordinary repository the tree diff.
    if (!has_skip_worktree_entry(index)) return std::optional<SparseCheckoutPaths>{};
    auto changes = tree_changes(repository, old_tree, new_tree);
    if (!changes) return std::unexpected(std::move(changes.error()));
    const std::optional<SparseCone> cone = read_sparse_cone(repository);
    SparseCheckoutPaths paths;
    for (const TreeChange& change : *changes) {
        const char* path = change.path.c_str();
        // Without a usable cone an added path that has no entry goes to the written list.
        const bool new_outside_cone =
            change.added && cone && !cone->contains(change.path) && git_index_get_bypath(index, path, 0) == nullptr;
        if (new_outside_cone || is_skip_worktree_path(index, path)) paths.skipped.push_back(change.path);
        else paths.written.push_back(change.path);
    }
    std::sort(paths.written.begin(), paths.written.end());
    return std::optional(std::move(paths));
}

// Changes the index in memory only, so the caller has to write it out. An error part way leaves
// the earlier paths already updated there.
Result<void> take_skipped_entries(git_index* index, const git_tree* new_tree, const std::vector<std::string>& skipped) {
    for (const std::string& path : skipped) {
        git_tree_entry* raw = nullptr;
        // A path that new_tree lacks was deleted, so its entry goes as well.
        if (git_tree_entry_bypath(&raw, new_tree, path.c_str()) < 0) {
            git_error_clear();
            if (const int rc = git_index_remove_bypath(index, path.c_str()); rc < 0)
                return std::unexpected(
                    shared_contracts::git_error_with_context(rc, fmt::format("Failed to remove '{}' from index", path)));
            continue;
        }
        repository::TreeEntryHandle tree_entry(raw);
        const git_index_entry* current = git_index_get_bypath(index, path.c_str(), 0);
        git_index_entry updated{};
        // Starting from the current entry keeps its other flags. The path is then pointed at the
        // caller's string rather than at memory of the entry about to be replaced.
        if (current != nullptr) updated = *current;
        updated.path = path.c_str();
        // Needed for paths that had no entry: without the flag, the file's absence would look like
        // a deletion.
        updated.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        updated.id = *git_tree_entry_id(tree_entry.get());
        updated.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(tree_entry.get()));
        // No stat data: the file is not there to describe.
        updated.ctime = {};
        updated.mtime = {};
        updated.dev = updated.ino = updated.uid = updated.gid = 0;
        updated.file_size = 0;
        if (const int rc = git_index_add(index, &updated); rc < 0)
            return std::unexpected(
                shared_contracts::git_error_with_context(rc, fmt::format("Failed to update index for '{}'", path)));
    }
    return {};
}

}  // namespace git_logic::worktree
