/*
 * Builds one record per file changed by a merge, from the merged index and the trees of the
 * commits involved. merged_changes diffs our tree against that index and sorts the deltas into
 * conflicted paths and plain changes. conflicted_records then reads the index's stage entries,
 * joining the two names of a rename where it can, and unconflicted_record describes the rest from
 * the trees and the delta. The index must stay unchanged meanwhile, since stage entries are
 * pointers into it. An error in a single file ends the whole extraction.
 */
#include "git_logic/sequencer/conflict_extraction.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "git_logic/commits/empty_blob.hpp"
#include "git_logic/diff/content_classification.hpp"
#include "git_logic/status/directory_walk.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/sequencer/conflict_sides.hpp"

namespace git_logic::sequencer {

using commits::empty_blob_id;

using shared_contracts::BackendError;
using shared_contracts::CachedCommit;
using shared_contracts::ChangedFile;
using shared_contracts::ChangeType;
using shared_contracts::ObjectId;
using shared_contracts::Result;
namespace cs = shared_contracts::conflict_status;
namespace cct = shared_contracts::conflict_content_type;

namespace {


using repository::lookup_tree;

// A path's entry in a tree: its id and mode; nothing for no entry (or no tree).
struct TreeSide {
    std::optional<ObjectId> id;
    std::optional<std::uint32_t> mode;
};

// The size of a side that is a file or a link; a folder there (a file replaced by one) has none.
Result<std::optional<std::uint32_t>> file_side_size(git_repository* repository, const std::optional<ObjectId>& id,
                                                    const std::optional<std::uint32_t>& mode) {
    if (mode && *mode == GIT_FILEMODE_TREE) return std::nullopt;
    return side_size_bytes(repository, id);
}

// An absent entry leaves both fields empty, so the id and the mode are either both set or both
// missing.
TreeSide side_in_tree(const git_tree* tree, const std::string& path) {
    const auto entry = repository::tree_entry_at(tree, path.c_str());
    if (!entry) return {};
    return {ObjectId::from_git_oid(entry->id), static_cast<std::uint32_t>(entry->mode)};
}

std::optional<ObjectId> entry_id(const git_index_entry* entry) {
    if (entry == nullptr) return std::nullopt;
    return ObjectId::from_git_oid(entry->id);
}

std::optional<std::uint32_t> entry_mode(const git_index_entry* entry) {
    if (entry == nullptr) return std::nullopt;
    return entry->mode;
}

bool is_gitlink(const git_index_entry* entry) { return entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT; }

// The three stage entries of one conflicted path, valid while the index is unchanged.
struct StageEntries {
    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* theirs = nullptr;
};

// A stage the path lacks stays null, and the callers read the kind of conflict from which pointers
// are set. The entries belong to the index and must not be freed here.
Result<StageEntries> conflict_entries(git_index* index, const std::string& path) {
    StageEntries e;
    if (const int rc = git_index_conflict_get(&e.ancestor, &e.ours, &e.theirs, index, path.c_str()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return e;
}

using MarkerLabels = ReplayMarkerLabels;

// libgit2's file merge of the three entries; nothing for the labels gives the library's own.
Result<std::string> merge_entries(git_repository* repository, const StageEntries& e, const MarkerLabels* labels) {
    git_merge_file_options options;
    git_merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
    // The options only borrow these characters, so the labels must live until the merge call below
    // has returned.
    if (labels != nullptr) {
        options.ancestor_label = labels->ancestor.c_str();
        options.our_label = "HEAD";
        options.their_label = labels->theirs.c_str();
    }
    git_merge_file_result result{};
    if (const int rc = git_merge_file_from_index(&result, repository, e.ancestor, e.ours, e.theirs, &options); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    // The merged text is copied by its length, as it need not end in a NUL, and an empty result
    // may have no pointer at all. The copy must be made before the library's buffer is freed.
    std::string merged(result.ptr != nullptr ? result.ptr : "", result.len);
    git_merge_file_result_free(&result);
    return merged;
}

// Counted on a lossy UTF-8 copy; the merged content stored in the record keeps its original bytes.
std::uint32_t markers_in(const std::string& merged) {
    return status::count_conflict_markers(repository::to_utf8_lossy(merged));
}

// Whether a side is binary; an absent side stands for the empty blob, which is not.
Result<bool> side_is_binary(git_repository* repository, const git_index_entry* entry) {
    if (entry == nullptr) return false;
    auto blob = repository::lookup_blob(repository, entry->id);
    if (!blob) return std::unexpected(std::move(blob.error()));
    return git_blob_is_binary(blob->get()) != 0;
}

// The size of one side of a conflict; nothing for a gitlink or an absent side.
Result<std::optional<std::uint32_t>> stage_size(git_repository* repository, const git_index_entry* entry) {
    if (is_gitlink(entry)) return std::nullopt;
    return side_size_bytes(repository, entry_id(entry));
}

// Fills the part of a record that single paths and rename pairs share. The three sizes are read
// first, so a failed lookup returns before a file is built.
Result<ChangedFile> conflicted_file(git_repository* repository, const std::string& path,
                                    const shared_contracts::ConflictType& type,
                                    const shared_contracts::ConflictContentType& content, const StageEntries& e) {
    const auto ours_size = stage_size(repository, e.ours);
    if (!ours_size) return std::unexpected(ours_size.error());
    const auto theirs_size = stage_size(repository, e.theirs);
    if (!theirs_size) return std::unexpected(theirs_size.error());
    const auto ancestor_size = stage_size(repository, e.ancestor);
    if (!ancestor_size) return std::unexpected(ancestor_size.error());
    ChangedFile file;
    file.path = path;
    // Only a path added on both sides counts as Added; the other conflict types, including those
    // where one side deleted the file, are reported as Modified.
    file.change_type =
        std::holds_alternative<shared_contracts::conflict_type::AddAdd>(type) ? ChangeType::Added : ChangeType::Modified;
    file.conflict_status = cs::Conflicted{type, content, *ours_size, *theirs_size, *ancestor_size};
    // Before and after mean our side and their side here, not the ancestor and the merge result.
    // In a conflict where they deleted the file, the after size is therefore empty.
    file.before_size_bytes = *ours_size;
    file.after_size_bytes = *theirs_size;
    // One gitlink among the three stages is enough, so a file replaced by a submodule on one side
    // is marked too.
    file.is_submodule =
        path_is_submodule(repository, path) || is_gitlink(e.ours) || is_gitlink(e.theirs) || is_gitlink(e.ancestor);
    return file;
}

// One conflicted path on its own.
Result<ConflictFileRecord> single_path_record(git_repository* repository, git_index* index, const std::string& path,
                                              const MarkerLabels& labels) {
    auto entries = conflict_entries(index, path);
    if (!entries) return std::unexpected(entries.error());
    const StageEntries& e = *entries;
    const auto type = conflict_type_from_stages(e.ancestor != nullptr, e.ours != nullptr, e.theirs != nullptr);

    // This value stands for text conflicts that are not merged: when one side deleted the file,
    // for instance, the record says zero markers and carries no merged content.
    shared_contracts::ConflictContentType content = cct::Text{0};
    std::optional<std::string> merged;
    if (is_gitlink(e.ancestor) || is_gitlink(e.ours) || is_gitlink(e.theirs)) {
        // Submodule commits have no text to merge.
        content = cct::Binary{};
    } else {
        bool binary = false;
        // One binary side makes the whole conflict binary. Absent sides are null and count as not
        // binary, so a deleted side does not change the outcome.
        for (const git_index_entry* side : {e.ancestor, e.ours, e.theirs}) {
            auto b = side_is_binary(repository, side);
            if (!b) return std::unexpected(b.error());
            binary = binary || *b;
        }
        if (binary) {
            content = cct::Binary{};
        } else if (std::holds_alternative<shared_contracts::conflict_type::ModifyModify>(type)) {
            // Only a path changed on both sides has all three texts, so only this case is merged
            // and has its markers counted.
            auto text = merge_entries(repository, e, &labels);
            if (!text) return std::unexpected(text.error());
            content = cct::Text{markers_in(*text)};
            merged = std::move(*text);
        }
    }
    ConflictFileRecord record;
    auto file = conflicted_file(repository, path, type, content, e);
    if (!file) return std::unexpected(file.error());
    record.file = std::move(*file);
    record.merged_content = std::move(merged);
    // The ids and modes are copied out of the index entries, so the record stays usable after the
    // index changes or is freed.
    record.ancestor_id = entry_id(e.ancestor);
    record.ours_id = entry_id(e.ours);
    record.theirs_id = entry_id(e.theirs);
    record.ancestor_mode = entry_mode(e.ancestor);
    record.ours_mode = entry_mode(e.ours);
    record.theirs_mode = entry_mode(e.theirs);
    return record;
}

// A path renamed on one side and changed on the other, conflicted under both names: one
// record when the two halves give all three sides; nothing otherwise.
Result<std::optional<ConflictFileRecord>> rename_pair_record(git_repository* repository, git_index* index,
                                                             const std::string& p, const std::string& q) {
    auto ep = conflict_entries(index, p);
    if (!ep) return std::unexpected(ep.error());
    auto eq = conflict_entries(index, q);
    if (!eq) return std::unexpected(eq.error());
    StageEntries combined;
    std::string ours_path;
    std::string theirs_path;
    if (ep->ours != nullptr && eq->theirs != nullptr) {
        combined = {eq->ancestor, ep->ours, eq->theirs};
        ours_path = p;
        theirs_path = q;
    } else if (ep->theirs != nullptr && eq->ours != nullptr) {
        combined = {ep->ancestor, eq->ours, ep->theirs};
        ours_path = q;
        theirs_path = p;
    }
    // A pair lacking a side cannot be merged three ways. This also covers halves that matched
    // neither branch above, since `combined` is then still all null.
    if (combined.ancestor == nullptr || combined.ours == nullptr || combined.theirs == nullptr) return std::nullopt;

    const std::array<std::optional<ObjectId>, 3> ids{entry_id(combined.ancestor), entry_id(combined.ours),
                                                      entry_id(combined.theirs)};
    auto kind = diff::classify_file_content(repository, ours_path, ids);
    if (!kind) return std::unexpected(kind.error());
    // Binary is assumed until the classification says text; every other kind is left unmerged and
    // has no merged content.
    shared_contracts::ConflictContentType content = cct::Binary{};
    std::optional<std::string> merged;
    if (*kind == diff::ContentKind::Text) {
        // The replay labels are not used for a pair: null keeps the library's own, whereas
        // single_path_record passes its labels.
        auto text = merge_entries(repository, combined, nullptr);
        if (!text) return std::unexpected(text.error());
        content = cct::Text{markers_in(*text)};
        merged = std::move(*text);
    }
    ConflictFileRecord record;
    auto file = conflicted_file(repository, ours_path, shared_contracts::conflict_type::ModifyModify{}, content, combined);
    if (!file) return std::unexpected(file.error());
    record.file = std::move(*file);
    // The record goes by the name on our side, and the name on their side is kept as the old path,
    // whichever of the two was passed first.
    record.file.old_path = theirs_path;
    record.file.change_type = ChangeType::Modified;
    record.merged_content = std::move(merged);
    record.ancestor_id = ids[0];
    record.ours_id = ids[1];
    record.theirs_id = ids[2];
    record.ancestor_mode = entry_mode(combined.ancestor);
    record.ours_mode = entry_mode(combined.ours);
    record.theirs_mode = entry_mode(combined.theirs);
    return record;
}

// Statuses not listed, such as a copy, count as Modified.
ChangeType change_type_of(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED: return ChangeType::Added;
        case GIT_DELTA_DELETED: return ChangeType::Deleted;
        case GIT_DELTA_TYPECHANGE: return ChangeType::TypeChanged;
        case GIT_DELTA_RENAMED: return ChangeType::Renamed;
        default: return ChangeType::Modified;
    }
}

// The merged index against our tree, renames found: each delta sorted into a conflicted path
// or a plain change, and the two names of every rename.
struct MergedChanges {
    // The indices in `conflicted` and `plain` refer to this diff's deltas, and a delta is owned by
    // its diff, so the handle is kept together with them.
    repository::DiffHandle diff;
    std::unordered_map<std::string, std::string> rename_map;  // either name -> the other
    std::map<std::string, std::size_t> conflicted;            // path -> delta index; ordered by path
    std::vector<std::size_t> plain;
};

Result<MergedChanges> merged_changes(git_repository* repository, git_tree* ours_tree, git_index* merged_index) {
    git_diff* raw_diff = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw_diff, repository, ours_tree, merged_index, nullptr); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    MergedChanges changes{repository::DiffHandle(raw_diff), {}, {}, {}};
    git_diff_find_options find_options;
    git_diff_find_options_init(&find_options, GIT_DIFF_FIND_OPTIONS_VERSION);
    find_options.flags = GIT_DIFF_FIND_RENAMES;
    // Must run before any delta is counted or indexed: it rewrites the list, joining a deletion
    // and an addition into one rename, so earlier indices would point at other deltas.
    if (const int rc = git_diff_find_similar(changes.diff.get(), &find_options); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));

    const std::size_t count = git_diff_num_deltas(changes.diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(changes.diff.get(), i);
        // The records name files by text, and a continuation writes the paths they name.
        for (const char* name : {delta->old_file.path, delta->new_file.path})
            if (name != nullptr && !repository::is_valid_utf8(name))
                return std::unexpected(BackendError::generic(
                    fmt::format(fmt::runtime(kNonUtf8NameRefusal), repository::to_utf8_lossy(name))));
        if (delta->status == GIT_DELTA_RENAMED) {
            if (delta->old_file.path != nullptr && delta->new_file.path != nullptr) {
                // Entered in both directions because conflicted_records may meet either name first
                // and has to find the other from it.
                changes.rename_map[delta->old_file.path] = delta->new_file.path;
                changes.rename_map[delta->new_file.path] = delta->old_file.path;
            }
            changes.plain.push_back(i);  // a clean rename still needs its record (below)
        } else if (delta->status == GIT_DELTA_CONFLICTED) {
            if (delta->new_file.path != nullptr) changes.conflicted[delta->new_file.path] = i;
        } else {
            changes.plain.push_back(i);
        }
    }
    return changes;
}

// One record a conflicted path, by path: a rename conflicted under both names is one record
// when its halves give all three sides.
Result<std::map<std::string, ConflictFileRecord>> conflicted_records(git_repository* repository,
                                                                     git_index* merged_index,
                                                                     const MergedChanges& changes,
                                                                     const MarkerLabels& labels) {
    // Holds the paths already described. When "a.c" and "b.c" form a pair, visiting "a.c" marks
    // both, and the later turn of "b.c" is skipped instead of giving a second record.
    std::set<std::string> processed;
    std::map<std::string, ConflictFileRecord> records;
    for (const auto& [path, delta_index] : changes.conflicted) {
        (void)delta_index;
        if (processed.contains(path)) continue;
        // The pair is tried only if the other name is conflicted as well; otherwise it has no
        // stage entries to join.
        if (auto counterpart = changes.rename_map.find(path);
            counterpart != changes.rename_map.end() && changes.conflicted.contains(counterpart->second)) {
            auto pair = rename_pair_record(repository, merged_index, path, counterpart->second);
            if (!pair) return std::unexpected(pair.error());
            // Without a full pair, control falls through to the single record, and the counterpart
            // gets its own when its turn comes.
            if (*pair) {
                processed.insert(path);
                processed.insert(counterpart->second);
                // The key is our side's name, which may be the counterpart's and not the path
                // being visited, so the result is ordered by the name shown.
                records.insert_or_assign((*pair)->file.path, std::move(**pair));
                continue;
            }
        }
        auto record = single_path_record(repository, merged_index, path, labels);
        if (!record) return std::unexpected(record.error());
        processed.insert(path);
        records.insert_or_assign(record->file.path, std::move(*record));
    }
    return records;
}

// The record of a change that merged cleanly: its three sides and sizes. Nothing for a rename
// whose halves took part in a conflict pair, which that pair describes.
Result<std::optional<ConflictFileRecord>> unconflicted_record(git_repository* repository, git_tree* ancestor_tree,
                                                              git_tree* ours_tree, const git_diff_delta* delta,
                                                              const MergedChanges& changes) {
    if (delta->new_file.path == nullptr) return std::unexpected(BackendError::generic("Failed to get path from delta"));
    const std::string path = delta->new_file.path;
    std::optional<std::string> old_path;
    if (delta->status == GIT_DELTA_RENAMED) {
        old_path = delta->old_file.path;
        // Either name being conflicted is enough to leave the rename out, so that a file is not
        // listed both as a conflict and as a clean change.
        if (changes.conflicted.contains(path) || changes.conflicted.contains(*old_path)) return std::nullopt;
    }
    // The delta runs from our tree to the merged index, so for a rename our tree still has the old
    // name. With "old.c" renamed to "new.c", the ancestor and our side are looked up as "old.c",
    // while the record's path is "new.c".
    const std::string& source_path = old_path ? *old_path : path;

    ConflictFileRecord record;
    const TreeSide base = side_in_tree(ancestor_tree, source_path);
    const TreeSide mine = side_in_tree(ours_tree, source_path);
    record.ancestor_id = base.id;
    record.ancestor_mode = base.mode;
    record.ours_id = mine.id;
    record.ours_mode = mine.mode;
    // Their side is taken from the merged index, not from their commit's tree: for a clean change
    // it is the merge's result, which may combine edits of both sides. A deletion has no result,
    // so its id and mode stay empty.
    if (delta->status != GIT_DELTA_DELETED) {
        record.theirs_id = ObjectId::from_git_oid(delta->new_file.id);
        record.theirs_mode = delta->new_file.mode;
    }
    // Either side being a gitlink rules out both sizes, even where the other side is an ordinary
    // file.
    const bool gitlink = delta->new_file.mode == GIT_FILEMODE_COMMIT || delta->old_file.mode == GIT_FILEMODE_COMMIT;

    ChangedFile& file = record.file;
    file.path = path;
    file.old_path = old_path;
    file.change_type = change_type_of(delta->status);
    file.conflict_status = cs::Unconflicted{};
    if (!gitlink) {
        // An addition has no entry in our tree and a deletion none on their side; the missing id
        // is passed on as it is. A side whose mode is a tree is left without a size.
        auto before = file_side_size(repository, record.ours_id, record.ours_mode);
        if (!before) return std::unexpected(before.error());
        auto after = file_side_size(repository, record.theirs_id, record.theirs_mode);
        if (!after) return std::unexpected(after.error());
        file.before_size_bytes = *before;
        file.after_size_bytes = *after;
    }
    file.is_submodule = gitlink || path_is_submodule(repository, path);
    return record;
}

}  // namespace

Result<ConflictFileRecords> extract_conflicts(git_repository* repository, git_index* merged_index,
                                              const CachedCommit& ours, const CachedCommit& theirs,
                                              const CachedCommit* ancestor) {
    auto empty = empty_blob_id(repository);
    if (!empty) return std::unexpected(empty.error());

    // Without an ancestor the handle stays empty, and the clean records then have no ancestor id
    // or mode. The label builder below is told of the same absence.
    repository::TreeHandle ancestor_tree;
    if (ancestor != nullptr) {
        auto t = lookup_tree(repository, ancestor->tree_id);
        if (!t) return std::unexpected(t.error());
        ancestor_tree = std::move(*t);
    }
    auto ours_tree = lookup_tree(repository, ours.tree_id);
    if (!ours_tree) return std::unexpected(ours_tree.error());
    auto theirs_tree = lookup_tree(repository, theirs.tree_id);
    if (!theirs_tree) return std::unexpected(theirs_tree.error());

    // `changes` owns the diff and must outlive the loop over the plain deltas below, which fetches
    // each one from it again.
    auto changes = merged_changes(repository, ours_tree->get(), merged_index);
    if (!changes) return std::unexpected(changes.error());
    auto conflicts = conflicted_records(repository, merged_index, *changes,
                                        replay_marker_labels(theirs, ancestor != nullptr));
    if (!conflicts) return std::unexpected(conflicts.error());

    ConflictFileRecords result;
    // An upper bound: a plain rename whose names took part in a conflict gives no record.
    result.reserve(conflicts->size() + changes->plain.size());
    // Conflicts come first, ordered by path, and the clean changes follow in the order of the
    // diff.
    for (auto& [path, record] : *conflicts) result.push_back(std::move(record));
    for (const std::size_t i : changes->plain) {
        auto record = unconflicted_record(repository, ancestor_tree.get(), ours_tree->get(),
                                          git_diff_get_delta(changes->diff.get(), i), *changes);
        if (!record) return std::unexpected(record.error());
        // An empty optional means that a conflict record already covers the file, so it is passed
        // over without an error.
        if (*record) result.push_back(std::move(**record));
    }
    return result;
}

}  // namespace git_logic::sequencer
