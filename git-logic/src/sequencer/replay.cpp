#include "git_logic/sequencer/replay.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "git_logic/commits/commit_signature.hpp"
#include "git_logic/commits/unreferenced_commit.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/sequencer/conflict_extraction.hpp"
#include "git_logic/sequencer/replay_merge.hpp"
#include "git_logic/worktree/file_directory_clash.hpp"

namespace git_logic::sequencer {

using worktree::mark_file_directory_clashes;
using repository::write_ops_logger;

using commits::CommitSignature;
using commits::create_unreferenced_commit_raw;
using commits::signature_from_git;

using shared_contracts::BackendError;
using shared_contracts::CachedCommit;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

using repository::IndexHandle;

using Clock = std::chrono::steady_clock;

std::string dur(Clock::duration d) {
    return repository::format_duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

using repository::lookup_tree;

// The id of the tree with no entries.
const ObjectId& empty_tree_id() {
    static const ObjectId id = *ObjectId::from_hex("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    return id;
}

// What a replay keeps of the original commit object itself, not of its display record.
struct OriginalCommit {
    CommitSignature author;
    std::string raw_message;
    std::optional<std::string> encoding;
};

Result<OriginalCommit> read_original(git_repository* repository, const ObjectId& id) {
    git_commit* raw = nullptr;
    const git_oid oid = id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::CommitHandle commit(raw);
    OriginalCommit original;
    const git_signature* author = git_commit_author(commit.get());
    if (author == nullptr) return std::unexpected(BackendError::generic("Commit has no author signature"));
    original.author = signature_from_git(*author);
    const char* message = git_commit_message_raw(commit.get());
    original.raw_message = message != nullptr ? message : "";
    if (const char* encoding = git_commit_message_encoding(commit.get())) original.encoding = encoding;
    return original;
}

// One path whose entry differs between two trees: its new id and mode, or removed.
struct ChangedEntry {
    std::string path;
    bool removed = false;
    git_oid id{};
    git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
};

bool is_tree(const git_tree_entry* entry) { return git_tree_entry_filemode(entry) == GIT_FILEMODE_TREE; }

Result<repository::TreeHandle> subtree(git_repository* repository, const git_tree_entry* entry) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repository, git_tree_entry_id(entry)); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return repository::TreeHandle(raw);
}

// The files (and links, and submodules) whose entries differ between `before` and `after`
// (either may be null: no tree), below `prefix`. Subtrees with the same id are never opened, so
// a commit that changes one file costs the trees along that file's path, whatever the size of
// the whole tree. A file and a directory trading places come out as the file's removal and the
// directory's files added (or the reverse), as a diff without type-change pairing gives them.
Result<void> changed_entries(git_repository* repository, const git_tree* before, const git_tree* after,
                             const std::string& prefix, std::vector<ChangedEntry>& out) {
    auto emit_all = [&](const git_tree_entry* entry, bool removed) -> Result<void> {
        const std::string path = prefix + git_tree_entry_name(entry);
        if (is_tree(entry)) {
            auto tree = subtree(repository, entry);
            if (!tree) return std::unexpected(tree.error());
            return removed ? changed_entries(repository, tree->get(), nullptr, path + "/", out)
                           : changed_entries(repository, nullptr, tree->get(), path + "/", out);
        }
        out.push_back(ChangedEntry{path, removed, *git_tree_entry_id(entry), git_tree_entry_filemode(entry)});
        return {};
    };
    const std::size_t old_count = before ? git_tree_entrycount(before) : 0;
    const std::size_t new_count = after ? git_tree_entrycount(after) : 0;
    for (std::size_t i = 0; i < new_count; ++i) {
        const git_tree_entry* now = git_tree_entry_byindex(after, i);
        const git_tree_entry* was = before ? git_tree_entry_byname(before, git_tree_entry_name(now)) : nullptr;
        if (was != nullptr && git_tree_entry_filemode(was) == git_tree_entry_filemode(now) &&
            git_oid_equal(git_tree_entry_id(was), git_tree_entry_id(now)))
            continue;
        if (was != nullptr && is_tree(was) && is_tree(now)) {
            auto old_tree = subtree(repository, was);
            if (!old_tree) return std::unexpected(old_tree.error());
            auto new_tree = subtree(repository, now);
            if (!new_tree) return std::unexpected(new_tree.error());
            const std::string below = prefix + git_tree_entry_name(now) + "/";
            if (auto r = changed_entries(repository, old_tree->get(), new_tree->get(), below, out); !r) return r;
            continue;
        }
        if (was != nullptr && is_tree(was) != is_tree(now)) {
            if (auto r = emit_all(was, true); !r) return r;
        }
        if (auto r = emit_all(now, false); !r) return r;
    }
    for (std::size_t i = 0; i < old_count; ++i) {
        const git_tree_entry* was = git_tree_entry_byindex(before, i);
        if (after != nullptr && git_tree_entry_byname(after, git_tree_entry_name(was)) != nullptr) continue;
        if (auto r = emit_all(was, true); !r) return r;
    }
    return {};
}

// The replay of a commit none of whose paths the new parent changed: the new parent's tree
// with the commit's own entries put in, built along the changed paths only (what a three-way
// merge gives in that case, without reading whole trees into an index). Nothing when a path
// the commit touches differs on the new parent, a file and a directory trade places, or a file
// and a submodule do; the caller then merges.
Result<std::optional<ObjectId>> replay_by_tree_update(git_repository* repository, const git_tree* ancestor,
                                                      const git_tree* commit_tree, git_tree* new_parent_tree) {
    std::vector<ChangedEntry> changes;
    if (auto listed = changed_entries(repository, ancestor, commit_tree, "", changes); !listed)
        return std::unexpected(listed.error());
    std::vector<git_tree_update> updates;
    updates.reserve(changes.size());
    std::unordered_set<std::string_view> changed;
    for (const auto& change : changes) changed.insert(change.path);
    for (const auto& change : changes) {
        const char* path = change.path.c_str();
        const std::string_view path_view(change.path);
        const auto before = repository::tree_entry_at(ancestor, path);
        if (before != repository::tree_entry_at(new_parent_tree, path)) return std::optional<ObjectId>{};
        // A file becoming a submodule (or the reverse): a tree update cannot change an entry's
        // object kind in place.
        if (before && !change.removed && (before->mode == GIT_FILEMODE_COMMIT) != (change.mode == GIT_FILEMODE_COMMIT))
            return std::optional<ObjectId>{};
        for (std::size_t slash = path_view.find('/'); slash != std::string_view::npos;
             slash = path_view.find('/', slash + 1)) {
            // A file replaced by a directory (or the reverse) within the commit.
            if (changed.contains(path_view.substr(0, slash))) return std::optional<ObjectId>{};
            // Every directory above the path must still be a directory (or absent) on the new parent.
            const std::string prefix(path_view.substr(0, slash));
            const auto above = repository::tree_entry_at(new_parent_tree, prefix.c_str());
            if (above && above->mode != GIT_FILEMODE_TREE) return std::optional<ObjectId>{};
        }
        git_tree_update update{};
        update.path = path;
        if (change.removed) {
            update.action = GIT_TREE_UPDATE_REMOVE;
        } else {
            update.action = GIT_TREE_UPDATE_UPSERT;
            update.id = change.id;
            update.filemode = change.mode;
        }
        updates.push_back(update);
    }
    git_oid written{};
    if (const int rc = git_tree_create_updated(&written, repository, new_parent_tree, updates.size(), updates.data());
        rc < 0)
        return std::unexpected(
            shared_contracts::with_context("Failed to write replayed tree", shared_contracts::git_error_to_string(rc)));
    return std::optional<ObjectId>(ObjectId::from_git_oid(written));
}

}  // namespace

namespace {

// The first parent of `commit`; nothing for a root commit, which merges against the empty tree.
Result<std::optional<CachedCommit>> first_parent_of(git_repository* repository, const CachedCommit& commit,
                                                    history::CommitCache& commit_cache) {
    if (commit.parent_oids.empty()) return std::optional<CachedCommit>{};
    const ObjectId first_parent = commit.parent_oids.front();
    auto loaded = history::load_commits(repository, commit_cache, std::span<const ObjectId>(&first_parent, 1));
    if (!loaded) return std::unexpected(loaded.error());
    if (loaded->empty())
        return std::unexpected(BackendError::generic(fmt::format("Failed to load parent commit {}", first_parent)));
    return std::optional<CachedCommit>(*loaded->front());
}

// `commit`'s change (from `old_parent`) replayed onto `new_parent`'s tree: along the changed paths
// where they allow it, by a three-way merge otherwise. The tree, or the conflicts of the merge.
Result<std::variant<ObjectId, rebase_outcome::Conflicted>> replay_onto(
    git_repository* repository, const CachedCommit& commit, const CachedCommit& new_parent,
    const std::optional<CachedCommit>& old_parent, Clock::time_point start) {
    using Replayed = std::variant<ObjectId, rebase_outcome::Conflicted>;
    auto ours_tree = lookup_tree(repository, new_parent.tree_id);
    if (!ours_tree) return std::unexpected(ours_tree.error());
    auto theirs_tree = lookup_tree(repository, commit.tree_id);
    if (!theirs_tree) return std::unexpected(theirs_tree.error());
    repository::TreeHandle ancestor_tree;  // null: the empty tree
    if (old_parent) {
        auto t = lookup_tree(repository, old_parent->tree_id);
        if (!t) return std::unexpected(t.error());
        ancestor_tree = std::move(*t);
    }
    auto updated = replay_by_tree_update(repository, ancestor_tree.get(), theirs_tree->get(), ours_tree->get());
    if (!updated) return std::unexpected(updated.error());
    if (*updated) {
        write_ops_logger().debug("Replayed {} onto {} along its changed paths", commit.id, new_parent.id);
        return Replayed(**updated);
    }
    const auto merge_start = Clock::now();
    auto merged = merge_trees_for_replay(repository, ancestor_tree.get(), ours_tree->get(), theirs_tree->get(),
                                         "In-memory merge failed");
    if (!merged) return std::unexpected(merged.error());
    IndexHandle index = std::move(*merged);
    if (auto clashed = mark_file_directory_clashes(index.get(), ancestor_tree.get(), ours_tree->get(), theirs_tree->get());
        !clashed)
        return std::unexpected(clashed.error());
    const auto merge_end = Clock::now();
    if (git_index_has_conflicts(index.get()) == 1) {
        auto files =
            extract_conflicts(repository, index.get(), new_parent, commit, old_parent ? &*old_parent : nullptr);
        if (!files) return std::unexpected(files.error());
        write_ops_logger().info(
            "Rebase of {} onto {} resulted in {} conflicts [timing: total={}, merge={}, conflicts={}]", commit.id,
            new_parent.id, files->size(), dur(Clock::now() - start), dur(merge_end - merge_start),
            dur(Clock::now() - merge_end));
        return Replayed(rebase_outcome::Conflicted{std::move(*files)});
    }
    git_oid written{};
    if (const int rc = git_index_write_tree_to(&written, index.get(), repository); rc < 0)
        return std::unexpected(
            shared_contracts::with_context("Failed to write tree from index", shared_contracts::git_error_to_string(rc)));
    write_ops_logger().debug("Three-way merge completed for {} onto {} [timing: merge={}, tree_write={}]", commit.id,
                             new_parent.id, dur(merge_end - merge_start), dur(Clock::now() - merge_end));
    return Replayed(ObjectId::from_git_oid(written));
}

}  // namespace

Result<RebaseOutcome> rebase_commit_in_memory(git_repository* repository, const CachedCommit& commit,
                                              const CachedCommit& new_parent, history::CommitCache& commit_cache) {
    const auto start = Clock::now();
    auto old_parent = first_parent_of(repository, commit, commit_cache);
    if (!old_parent) return std::unexpected(old_parent.error());
    const auto parsed = Clock::now();

    auto original = read_original(repository, commit.id);
    if (!original) return std::unexpected(original.error());
    const auto metadata_done = Clock::now();

    const ObjectId& c_tree = commit.tree_id;
    const ObjectId& n_tree = new_parent.tree_id;
    const bool parents_equal = *old_parent && (*old_parent)->tree_id == n_tree;

    // A commit that changed nothing to begin with stays an empty commit on the new parent, as
    // git rebase keeps it; only a commit that becomes empty there is dropped.
    const bool originally_empty = *old_parent ? (*old_parent)->tree_id == c_tree : c_tree == empty_tree_id();
    if (!originally_empty && c_tree == n_tree) {
        write_ops_logger().info(
            "Rebase of {} onto {} would result in an empty commit (trees are identical: {}) [timing: total={}, "
            "analysis={}]",
            commit.id, new_parent.id, c_tree, dur(Clock::now() - start), dur(Clock::now() - metadata_done));
        return rebase_outcome::Empty{commit.id};
    }
    const auto analysed = Clock::now();

    ObjectId result_tree = c_tree;
    if (originally_empty) {
        result_tree = n_tree;
        write_ops_logger().debug("Commit {} was empty to begin with: kept as an empty commit on {}", commit.id,
                                 new_parent.id);
    } else if (parents_equal) {
        write_ops_logger().debug("Fast-forward rebase optimization: skipping merge for {} onto {}", commit.id,
                                 new_parent.id);
    } else {
        auto replayed = replay_onto(repository, commit, new_parent, *old_parent, start);
        if (!replayed) return std::unexpected(replayed.error());
        if (auto* conflicted = std::get_if<rebase_outcome::Conflicted>(&*replayed)) return std::move(*conflicted);
        result_tree = std::get<ObjectId>(*replayed);
    }
    const auto resolved = Clock::now();

    if (!originally_empty && result_tree == n_tree) {
        write_ops_logger().info(
            "Rebase of {} onto {} resulted in an empty commit after merge (final tree matches parent: {}) [timing: "
            "total={}, tree_resolution={}]",
            commit.id, new_parent.id, n_tree, dur(Clock::now() - start), dur(resolved - analysed));
        return rebase_outcome::Empty{commit.id};
    }

    std::vector<ObjectId> parents;
    parents.reserve(commit.parent_oids.size() + 1);
    parents.push_back(new_parent.id);
    for (std::size_t i = 1; i < commit.parent_oids.size(); ++i) parents.push_back(commit.parent_oids[i]);

    auto new_id = create_unreferenced_commit_raw(repository, result_tree, parents, original->raw_message,
                                                 original->encoding, original->author, std::nullopt);
    if (!new_id) return std::unexpected(new_id.error());
    const auto created = Clock::now();

    CachedCommit record = commit;
    record.id = *new_id;
    record.tree_id = result_tree;
    record.parent_oids = std::move(parents);
    write_ops_logger().info(
        "Successfully rebased commit {} onto {} -> {} {} [timing: total={}, parse={}, metadata={}, analysis={}, "
        "tree_resolution={}, commit_creation={}]",
        commit.id, new_parent.id, *new_id, parents_equal ? "(fast-forward)" : "(merged)", dur(created - start),
        dur(parsed - start), dur(metadata_done - parsed), dur(analysed - metadata_done), dur(resolved - analysed),
        dur(created - resolved));
    return rebase_outcome::Committed{*new_id, std::move(record)};
}

}  // namespace git_logic::sequencer
