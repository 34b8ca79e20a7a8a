/*
 * Turns the walk's records, the HEAD tree cache and the index into the final change list, sorted
 * by path. Cache entries still unseen become deletions; index entries of stages 1 to 3 are grouped
 * by path and attached to existing records or given new ones. Missing sizes and content tokens are
 * filled in last, once the set of records is complete. Sorting moves the files out of the records,
 * so nothing may use them afterwards. When only the first change is wanted, the list returns
 * early, without conflicts or details.
 */
#include "git_logic/status/result_assembly.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "git_logic/diff/binary_extensions.hpp"
#include "git_logic/status/directory_walk.hpp"
#include "git_logic/status/path_hash.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/worktree/worktree_file.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::status {

using namespace shared_contracts;

namespace {

// Only this many leading bytes are searched: a first NUL at offset 8000 or later leaves the blob
// counted as text.
constexpr std::size_t kNulProbe = 8000;

// Slot = index stage - 1, so 0 is the ancestor, 1 ours and 2 theirs; a slot stays empty when the
// index has no entry for that stage.
struct ConflictSides {
    std::array<std::optional<std::uint32_t>, 3> sizes;
    std::array<std::optional<git_oid>, 3> ids;
};

bool has_binary_extension(const std::string& path) {
    auto ext = diff::path_extension(path);
    if (!ext) return false;
    auto lower = diff::lowercase_extension(*ext);
    return lower && diff::is_binary_extension(std::string_view(*lower));
}

conflict_status::Conflicted classify(const std::string& raw_path, const ConflictSides& sides, int root,
                                     git_repository* repo) {
    conflict_status::Conflicted c;
    c.conflict_type = conflict_type_from_stages(sides.sizes[0].has_value(), sides.sizes[1].has_value(),
                                                sides.sizes[2].has_value());
    // One side with a NUL is enough to make the whole conflict binary; the extension is asked only
    // when no blob showed one.
    bool binary = false;
    for (const auto& id : sides.ids)
        if (id && blob_has_nul_prefix(repo, *id)) {
            binary = true;
            break;
        }
    if (!binary) binary = has_binary_extension(repository::to_utf8_lossy(raw_path));
    if (binary) {
        c.content_type = conflict_content_type::Binary{};
    } else {
        // Stays 0 for conflicts other than modify/modify, and when the working file can't be read
        // within the limit or isn't valid UTF-8.
        std::uint32_t markers = 0;
        if (std::holds_alternative<conflict_type::ModifyModify>(c.conflict_type)) {
            // Only a regular file within the in-memory limit is read: a FIFO or a link to a
            // device in place of the conflicted file must neither block nor exhaust memory.
            auto text = worktree::read_regular_file_beneath(root, raw_path, kContentCompareLimit);
            if (text && repository::is_valid_utf8(*text)) markers = count_conflict_markers(*text);
        }
        c.content_type = conflict_content_type::Text{markers};
    }
    // git records no stat data for unmerged entries (their size field is 0): each side's size
    // is its blob's size.
    std::array<std::optional<std::uint32_t>, 3> sizes;
    git_odb* odb = nullptr;
    // On failure odb stays null and the loop below falls back to the sizes taken from the index.
    if (git_repository_odb(&odb, repo) < 0) git_error_clear();
    for (int i = 0; i < 3; ++i) {
        if (!sides.ids[i]) continue;
        std::size_t size = 0;
        git_object_t type{};
        if (odb && git_odb_read_header(&size, &type, odb, &*sides.ids[i]) == 0)
            sizes[i] = static_cast<std::uint32_t>(size);
        else
            sizes[i] = sides.sizes[i];
        git_error_clear();
    }
    if (odb) git_odb_free(odb);
    c.ancestor_size_bytes = sizes[0];
    c.ours_size_bytes = sizes[1];
    c.theirs_size_bytes = sizes[2];
    return c;
}

// Fills only the fields that are still empty, so values set earlier, such as a deletion's size
// from clean stat data, are kept.
void fill_change_details(StatusRecord& r, const HeadTreeCache& cache, int root, git_odb* odb) {
    ChangedFile& f = r.file;
    bool stat_done = false;
    bool stat_ok = false;
    struct stat st {};
    // A link at the path is followed (the size and time of what the path shows); a link in a
    // leading folder is not.
    auto working_stat = [&]() -> const struct stat* {
        // At most one stat per record, shared by the hash and the after size; a failed one is
        // remembered too and not retried.
        if (!stat_done) {
            stat_done = true;
            if (auto found = worktree::stat_beneath(root, r.raw_path)) {
                st = *found;
                stat_ok = true;
            }
        }
        return stat_ok ? &st : nullptr;
    };
    if (!f.content_hash) {
        if (f.change_type == ChangeType::Deleted) {
            f.content_hash = "deleted";
        } else if (const auto* s = working_stat()) {
            // The token is built from size and modification time; the file's content is not read.
            // A file that has vanished since the walk gets "deleted" while its change type stays
            // as it was.
            f.content_hash = stat_token(static_cast<std::uint64_t>(s->st_size), s->st_mtim.tv_sec,
                                        static_cast<std::uint32_t>(s->st_mtim.tv_nsec));
        } else {
            f.content_hash = "deleted";
        }
    }
    if (!f.before_size_bytes && f.change_type != ChangeType::Added && odb) {
        // The size before the change is that of HEAD's blob, whose id the cache holds; a path HEAD
        // lacks is left without one.
        if (auto found = cache.find(path_hash(r.raw_path), r.raw_path)) {
            git_oid id;
            git_oid_fromraw(&id, found->entry->head_id.data());
            std::size_t size = 0;
            git_object_t type{};
            if (git_odb_read_header(&size, &type, odb, &id) == 0)
                f.before_size_bytes = static_cast<std::uint32_t>(size);
            else
                git_error_clear();
        }
    }
    if (!f.after_size_bytes && f.change_type != ChangeType::Deleted) {
        if (const auto* s = working_stat()) f.after_size_bytes = static_cast<std::uint32_t>(s->st_size);
    }
}

}  // namespace

// The flags tell which of ancestor, ours and theirs exist. Ancestor and ours without theirs, for
// example, gives ModifyDelete. Cases with an ancestor are tested first, so the last line is
// reached only without one and with at most one other side.
ConflictType conflict_type_from_stages(bool a, bool o, bool t) {
    if (a && o && t) return conflict_type::ModifyModify{};
    if (a && o) return conflict_type::ModifyDelete{};
    if (a && t) return conflict_type::DeleteModify{};
    if (a) return conflict_type::DeleteDelete{};
    if (o && t) return conflict_type::AddAdd{};
    return conflict_type::Unclassified{false, o, t};
}

// Returns false also when the object can't be read or isn't a blob, which leaves the decision in
// classify to the file extension.
bool blob_has_nul_prefix(git_repository* repo, const git_oid& id) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo) < 0) {
        git_error_clear();
        return false;
    }
    git_odb_object* obj = nullptr;
    bool nul = false;
    if (git_odb_read(&obj, odb, &id) == 0) {
        if (git_odb_object_type(obj) == GIT_OBJECT_BLOB) {
            const std::size_t n = std::min(git_odb_object_size(obj), kNulProbe);
            nul = std::memchr(git_odb_object_data(obj), 0, n) != nullptr;
        }
        git_odb_object_free(obj);
    } else {
        git_error_clear();
    }
    git_odb_free(odb);
    return nul;
}

void mark_subtree_seen(const HeadTreeCache& cache, const std::string& dir) {
    for (std::uint64_t slot = 0; slot < cache.slot_count(); ++slot) {
        TreeCacheEntry* e = cache.entry_at_slot(slot);
        if (!e) continue;
        std::string_view p = e->path();
        // For dir "src" this matches "src/a.c" but neither "src2/a.c" nor "src" itself. The length
        // test comes first so that p[dir.size()] stays in range. An empty dir is the root and
        // marks every entry.
        if (dir.empty() || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/')) e->seen = true;
    }
}

std::vector<ChangedFile> stop_shortcut_for_conflicts(const std::string& raw_path) {
    StatusRecord r = make_record(raw_path, ChangeType::Modified);
    return {std::move(r.file)};
}

std::vector<ChangedFile> assemble_status_results(AssemblyInput in) {
    std::vector<std::vector<StatusRecord>>& runs = in.records;
    auto record_count = [&] {
        std::size_t n = 0;
        for (const auto& run : runs) n += run.size();
        return n;
    };
    // Sorted by path: the records are only pointed at and each file moved once into the list.
    auto finish = [&] {
        // The pointers lead into the runs, so no run may grow or move until the files have been
        // taken out.
        std::vector<StatusRecord*> order;
        order.reserve(record_count());
        for (auto& run : runs)
            for (StatusRecord& r : run) order.push_back(&r);
        std::stable_sort(order.begin(), order.end(),
                         [](const StatusRecord* a, const StatusRecord* b) { return a->file.path < b->file.path; });
        std::vector<ChangedFile> out;
        out.reserve(order.size());
        for (StatusRecord* r : order) out.push_back(std::move(r->file));
        return out;
    };
    auto for_each_record = [&](auto&& f) {
        for (auto& run : runs)
            for (StatusRecord& r : run) f(r);
    };
    // Any one record answers the question, so deletions, conflicts and sizes are skipped.
    if (in.stop_at_first_change && record_count() != 0) return finish();

    // Must precede the deletion scan: tracked files below a folder that couldn't be listed were
    // never met and would otherwise be reported as deleted.
    for (const std::string& dir : in.unreadable_dirs) mark_subtree_seen(in.cache, dir);

    // Added below in a run of their own.
    std::vector<StatusRecord> added;

    // Deletions: HEAD entries no worker met.
    in.cache.for_each_entry([&](const TreeCacheEntry& e) {
        // Entries settled by the index are no deletions, since their working file doesn't count.
        // Once one deletion is found in first-change mode, the remaining entries are passed over.
        if (e.seen || e.settled_by_index || (in.stop_at_first_change && !added.empty())) return;
        StatusRecord r = make_record(e.path(), ChangeType::Deleted);
        r.file.content_hash = "deleted";
        // A recorded size of 0 is not taken over; the field stays empty and fill_change_details
        // asks the object database instead.
        if (e.clean_present && e.clean_stat.size != 0) r.file.before_size_bytes = e.clean_stat.size;
        added.push_back(std::move(r));
    });
    if (in.stop_at_first_change && !added.empty()) {
        runs.push_back(std::move(added));
        return finish();
    }

    // Conflicts.
    std::map<std::string, ConflictSides> conflicts;
    for (const IndexEntry& ie : in.index.entries) {
        // Stage 0 is a merged entry; the upper bound keeps stage - 1 within the three slots.
        if (ie.stage == 0 || ie.stage > 3) continue;
        ConflictSides& sides = conflicts[std::string(ie.path)];
        sides.sizes[ie.stage - 1] = ie.stat.size;
        git_oid id;
        git_oid_fromraw(&id, ie.id.data());
        sides.ids[ie.stage - 1] = id;
    }
    // Opened even without conflicts, because fill_change_details stats working files beneath it as
    // well.
    const worktree::UniqueFd root = worktree::open_folder(in.workdir);
    if (!conflicts.empty()) {
        std::set<std::string> handled;
        // A conflicted path that already has a record keeps that one and becomes Modified,
        // whatever its type was, so it isn't listed twice.
        auto classify_record = [&](StatusRecord& r) {
            auto it = conflicts.find(r.raw_path);
            if (it == conflicts.end()) return;
            r.file.change_type = ChangeType::Modified;
            r.file.conflict_status = classify(r.raw_path, it->second, root.get(), in.repo);
            handled.insert(r.raw_path);
        };
        for_each_record(classify_record);
        // The deletions are not part of the runs yet, so the loop over the runs doesn't reach
        // them.
        for (StatusRecord& r : added) classify_record(r);
        // Conflicted paths that neither the walk nor the deletion scan recorded still need a
        // record of their own.
        for (const auto& [path, sides] : conflicts) {
            if (handled.count(path)) continue;
            StatusRecord r = make_record(path, ChangeType::Modified);
            r.file.conflict_status = classify(path, sides, root.get(), in.repo);
            added.push_back(std::move(r));
        }
    }
    // Joined before the details are filled, so that the pass below covers these records too.
    if (!added.empty()) runs.push_back(std::move(added));

    git_odb* odb = nullptr;
    // Without an object database the status still succeeds; sizes before the change that aren't
    // known yet are simply left out.
    if (in.repo && git_repository_odb(&odb, in.repo) < 0) {
        git_error_clear();
        odb = nullptr;
    }
    for_each_record([&](StatusRecord& r) { fill_change_details(r, in.cache, root.get(), odb); });
    if (odb) git_odb_free(odb);
    return finish();
}

}  // namespace git_logic::status
