#include "git_logic/worktree/tree_changes.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"

namespace git_logic::worktree {

namespace {

using shared_contracts::Result;

// libgit2's comparison: every delta of its tree-to-tree diff (a change of kind, file to link
// say, is a removal and an addition at the same path).
Result<std::vector<TreeChange>> diffed_changes(git_repository* repository, const git_tree* old_tree,
                                               const git_tree* new_tree) {
    git_diff* raw_diff = nullptr;
    if (const int rc = git_diff_tree_to_tree(&raw_diff, repository, const_cast<git_tree*>(old_tree),
                                             const_cast<git_tree*>(new_tree), nullptr);
        rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to compare the two trees"));
    repository::DiffHandle diff(raw_diff);
    std::vector<TreeChange> changes;
    const std::size_t count = git_diff_num_deltas(diff.get());
    changes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
        changes.push_back(TreeChange{path, delta->status == GIT_DELTA_ADDED, delta->status == GIT_DELTA_DELETED,
                                     delta->old_file.id, delta->old_file.mode, delta->new_file.id,
                                     delta->new_file.mode});
    }
    return changes;
}

// The same changes from the two trees walked side by side, folders of the same id skipped: no
// delta, no sort and no path string beyond the change's own. It covers the trees git writes
// (entries in git's order, the modes of files, links and folders); at anything else (a
// submodule, whose comparison libgit2 may take from its configuration, an unusual mode, entries
// out of order, a tree it cannot read) it gives up, and libgit2 compares.
class Walk {
public:
    explicit Walk(git_repository* repository) : repository_(repository) {}

    // False where it gave up.
    bool trees(const git_tree* old_tree, const git_tree* new_tree, std::string& prefix) {
        const std::size_t old_count = old_tree != nullptr ? git_tree_entrycount(old_tree) : 0;
        const std::size_t new_count = new_tree != nullptr ? git_tree_entrycount(new_tree) : 0;
        if (!in_order(old_tree, old_count) || !in_order(new_tree, new_count)) return false;
        std::size_t o = 0;
        std::size_t n = 0;
        while (o < old_count || n < new_count) {
            const git_tree_entry* old_entry = o < old_count ? git_tree_entry_byindex(old_tree, o) : nullptr;
            const git_tree_entry* new_entry = n < new_count ? git_tree_entry_byindex(new_tree, n) : nullptr;
            const int order = old_entry == nullptr ? 1 : new_entry == nullptr ? -1 : git_order(old_entry, new_entry);
            bool walked = true;
            if (order < 0) {
                walked = one_side(old_entry, true, prefix);
                ++o;
            } else if (order > 0) {
                walked = one_side(new_entry, false, prefix);
                ++n;
            } else {
                walked = both_sides(old_entry, new_entry, prefix);
                ++o;
                ++n;
            }
            if (!walked) return false;
        }
        return true;
    }

    std::vector<TreeChange> changes;

private:
    static bool usual_mode(git_filemode_t mode) {
        return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK ||
               mode == GIT_FILEMODE_TREE;
    }

    // git's order of tree entries: by name, a folder's as if it ended in '/'.
    static int git_order(const git_tree_entry* a, const git_tree_entry* b) {
        const std::string_view x(git_tree_entry_name(a));
        const std::string_view y(git_tree_entry_name(b));
        const std::size_t common = std::min(x.size(), y.size());
        if (const int cmp = std::memcmp(x.data(), y.data(), common); cmp != 0) return cmp;
        const auto next = [common](std::string_view name, const git_tree_entry* e) -> unsigned char {
            if (common < name.size()) return static_cast<unsigned char>(name[common]);
            return git_tree_entry_filemode_raw(e) == GIT_FILEMODE_TREE ? '/' : '\0';
        };
        const unsigned char c = next(x, a);
        const unsigned char d = next(y, b);
        return c < d ? -1 : c > d ? 1 : 0;
    }

    static bool in_order(const git_tree* tree, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const git_tree_entry* e = git_tree_entry_byindex(tree, i);
            if (!usual_mode(git_tree_entry_filemode_raw(e))) return false;
            if (i > 0 && git_order(git_tree_entry_byindex(tree, i - 1), e) >= 0) return false;
        }
        return true;
    }

    bool subtree(const git_tree_entry* entry, repository::TreeHandle& out) {
        git_tree* raw = nullptr;
        if (git_tree_lookup(&raw, repository_, git_tree_entry_id(entry)) != 0) {
            git_error_clear();
            return false;
        }
        out.reset(raw);
        return true;
    }

    // An entry only the old side (`old_side`) or only the new side has: removed or added, a
    // folder's whole content with it.
    bool one_side(const git_tree_entry* entry, bool old_side, std::string& prefix) {
        const std::size_t length = prefix.size();
        prefix.append(git_tree_entry_name(entry));
        bool walked = true;
        if (git_tree_entry_filemode_raw(entry) == GIT_FILEMODE_TREE) {
            repository::TreeHandle tree;
            prefix.push_back('/');
            walked = subtree(entry, tree) &&
                     trees(old_side ? tree.get() : nullptr, old_side ? nullptr : tree.get(), prefix);
        } else {
            TreeChange& change = changes.emplace_back();
            change.path = prefix;
            (old_side ? change.removed : change.added) = true;
            (old_side ? change.old_id : change.new_id) = *git_tree_entry_id(entry);
            (old_side ? change.old_mode : change.new_mode) = git_tree_entry_filemode_raw(entry);
        }
        prefix.resize(length);
        return walked;
    }

    bool both_sides(const git_tree_entry* old_entry, const git_tree_entry* new_entry, std::string& prefix) {
        const git_filemode_t old_mode = git_tree_entry_filemode_raw(old_entry);
        const git_filemode_t new_mode = git_tree_entry_filemode_raw(new_entry);
        const bool same_id = git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry));
        if (same_id && old_mode == new_mode) return true;
        if (old_mode == GIT_FILEMODE_TREE) {  // both folders (git's order told them apart else)
            const std::size_t length = prefix.size();
            prefix.append(git_tree_entry_name(old_entry)).push_back('/');
            repository::TreeHandle old_tree;
            repository::TreeHandle new_tree;
            const bool walked =
                subtree(old_entry, old_tree) && subtree(new_entry, new_tree) && trees(old_tree.get(), new_tree.get(), prefix);
            prefix.resize(length);
            return walked;
        }
        // A file become a link or the other way: removed, then added, as libgit2 splits it.
        if ((old_mode & 0170000) != (new_mode & 0170000)) return one_side(old_entry, true, prefix) && one_side(new_entry, false, prefix);
        TreeChange& change = changes.emplace_back();
        change.path = prefix + git_tree_entry_name(old_entry);
        change.old_id = *git_tree_entry_id(old_entry);
        change.old_mode = old_mode;
        change.new_id = *git_tree_entry_id(new_entry);
        change.new_mode = new_mode;
        return true;
    }

    git_repository* repository_;
};

}  // namespace

shared_contracts::Result<std::vector<TreeChange>> tree_changes(git_repository* repository, const git_tree* old_tree,
                                                               const git_tree* new_tree, std::size_t expected_changes) {
    Walk walk(repository);
    // Room made once, not grown change by change: each growth copies the changes into memory
    // touched for the first time (a switch of 20,000 files: 4.6 MB first touched, not 1.8).
    walk.changes.reserve(expected_changes);
    std::string prefix;
    if (walk.trees(old_tree, new_tree, prefix)) return std::move(walk.changes);
    return diffed_changes(repository, old_tree, new_tree);
}

shared_contracts::Result<std::vector<TreeChange>> checked_tree_changes(git_repository* repository,
                                                                       const git_tree* old_tree,
                                                                       const git_tree* new_tree,
                                                                       std::size_t expected_changes) {
    auto changes = tree_changes(repository, old_tree, new_tree, expected_changes);
    if (!changes) return changes;
    if (auto names = refuse_paths_git_refuses(*changes); !names) return std::unexpected(std::move(names.error()));
    return changes;
}

}  // namespace git_logic::worktree
