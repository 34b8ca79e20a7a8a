/*
 * Rewrites the conflicts of a merged in-memory or on-disk index so that a later checkout puts
 * files where the index says they are. A first pass drops rename records whose target the other
 * side also holds, and clears the conflict left at the old path if the other side didn't change
 * it. A second pass takes the conflicts that remain and moves a one-sided file off a path that is
 * also a folder. Both passes edit the index they are given, and an error can leave it partly
 * changed.
 */
#include "git_logic/sequencer/conflict_placement.hpp"

#include <git2/sys/index.h>

#include <optional>
#include <string>
#include <vector>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::sequencer {

using worktree::ClashLabels;
using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

using ConflictIteratorHandle = repository::GitHandle<git_index_conflict_iterator, git_index_conflict_iterator_free>;

constexpr std::string_view kContext = "Failed to place a conflict for checkout";

BackendError failure(int rc) { return shared_contracts::with_context(kContext, shared_contracts::git_error_to_string(rc)); }

// One conflicted path with copies of its stages (their `path` pointers are not kept).
struct Conflict {
    std::string path;
    std::optional<git_index_entry> ancestor, ours, theirs;
};

// Copies the conflicts into a vector so that callers can remove and add conflicts without
// disturbing a live iterator.
Result<std::vector<Conflict>> conflicts_of(git_index* index) {
    git_index_conflict_iterator* raw = nullptr;
    if (const int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) return std::unexpected(failure(rc));
    ConflictIteratorHandle it(raw);
    std::vector<Conflict> out;
    const git_index_entry *a = nullptr, *o = nullptr, *t = nullptr;
    int rc = 0;
    while ((rc = git_index_conflict_next(&a, &o, &t, it.get())) == 0) {
        Conflict c;
        // At least one stage is present, though it may be any of the three; the path is copied
        // because the entry's own string belongs to the index.
        c.path = (o ? o : t ? t : a)->path;
        if (a) c.ancestor = *a;
        if (o) c.ours = *o;
        if (t) c.theirs = *t;
        out.push_back(std::move(c));
    }
    // Iteration also ends on a real error, so only GIT_ITEROVER counts as the normal end.
    if (rc != GIT_ITEROVER) return std::unexpected(failure(rc));
    git_error_clear();
    return out;
}

bool has_entries_below(git_index* index, const std::string& path) {
    std::size_t at = 0;
    // The slash limits the match to real children: for "lib" it finds "lib/a.c" but not
    // "library.c".
    if (git_index_find_prefix(&at, index, (path + "/").c_str()) == 0) return true;
    git_error_clear();
    return false;
}

// A file of one side meeting a folder of the merge: the checkout would write it as
// `path~<label>` while the index keeps it at `path`. It moves there in the index too.
Result<void> move_files_beside_folders(git_index* merged, const ClashLabels& aside) {
    auto conflicts = conflicts_of(merged);
    if (!conflicts) return std::unexpected(conflicts.error());
    for (Conflict& c : *conflicts) {
        // Only a conflict held by exactly one of the two sides can move. With both or neither
        // present the flags are equal and the path stays.
        if (c.ours.has_value() == c.theirs.has_value() || !has_entries_below(merged, c.path)) continue;
        // If ours holds file "docs", the merge has "docs/a.md" and the ours label is "main", the
        // file moves to "docs~main".
        const std::string beside = c.path + "~" + (c.ours ? aside.ours_label : aside.theirs_label);
        // Removal goes by the old path, so it comes before the add; the stages survive as copies
        // in `c`.
        if (const int rc = git_index_conflict_remove(merged, c.path.c_str()); rc < 0) return std::unexpected(failure(rc));
        // The copied entries still carry path pointers into the index, so each present stage must
        // be pointed at `beside` before the add. `beside` outlives that call.
        for (auto* side : {&c.ancestor, &c.ours, &c.theirs})
            if (*side) (*side)->path = beside.c_str();
        if (const int rc = git_index_conflict_add(merged, c.ancestor ? &*c.ancestor : nullptr, c.ours ? &*c.ours : nullptr,
                                                  c.theirs ? &*c.theirs : nullptr);
            rc < 0)
            return std::unexpected(failure(rc));
        write_ops_logger().info("CONFLICT (file/directory): a folder is in the way of '{}'; it is put at '{}'", c.path,
                                beside);
    }
    return {};
}

struct NameEntry {
    std::optional<std::string> ancestor, ours, theirs;
};

std::optional<std::string> copy(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

const char* c_str(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// Mode and id must both match, so a change of the executable bit alone counts as a change. An
// absent entry matches nothing, not even another absent one.
bool same_blob(const git_index_entry* a, const git_index_entry* b) {
    return a != nullptr && b != nullptr && a->mode == b->mode && git_oid_equal(&a->id, &b->id);
}

// A rename of one side onto a path the other side also holds: the checkout would write both
// files under names of their own. Unpaired, they meet at the path, and the source the other
// side left unchanged is gone, as the rename says.
Result<void> unpair_colliding_renames(git_index* merged) {
    std::vector<NameEntry> kept, unpaired;
    const std::size_t count = git_index_name_entrycount(merged);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_name_entry* n = git_index_name_get_byindex(merged, i);
        // The strings are copied because clearing the name table below releases the ones the index
        // holds.
        NameEntry entry{copy(n->ancestor), copy(n->ours), copy(n->theirs)};
        const bool ours_renamed = entry.ancestor && entry.ours && *entry.ours != *entry.ancestor;
        const bool theirs_renamed = entry.ancestor && entry.theirs && *entry.theirs != *entry.ancestor;
        // Stage 3 is theirs and stage 2 is ours, so each rename target is looked up in the
        // opposite side. If ours renamed "a" to "b" and theirs has a stage 3 entry at "b", the
        // record collides.
        const bool collides = (ours_renamed && git_index_get_bypath(merged, entry.ours->c_str(), 3) != nullptr) ||
                              (theirs_renamed && git_index_get_bypath(merged, entry.theirs->c_str(), 2) != nullptr);
        (collides ? unpaired : kept).push_back(std::move(entry));
    }
    if (unpaired.empty()) return {};
    // The table is emptied as a whole and refilled with the records that don't collide; the early
    // return above leaves it untouched when there is nothing to drop.
    if (const int rc = git_index_name_clear(merged); rc < 0) return std::unexpected(failure(rc));
    for (const NameEntry& n : kept)
        if (const int rc = git_index_name_add(merged, c_str(n.ancestor), c_str(n.ours), c_str(n.theirs)); rc < 0)
            return std::unexpected(failure(rc));
    for (const NameEntry& n : unpaired) {
        // A record is unpaired only if it has an ancestor and a rename, so this dereference holds.
        const char* source = n.ancestor->c_str();
        const git_index_entry* base = git_index_get_bypath(merged, source, 1);
        const git_index_entry* mine = git_index_get_bypath(merged, source, 2);
        const git_index_entry* other = git_index_get_bypath(merged, source, 3);
        // With "a" renamed by ours, stage 2 is missing at "a"; if stages 1 and 3 are the same
        // blob, theirs never touched it and the conflict at "a" can go. A differing stage 3 keeps
        // the conflict, so the other side's edit isn't lost.
        const bool left_as_it_was = (mine == nullptr && same_blob(base, other)) || (other == nullptr && same_blob(base, mine));
        if (left_as_it_was) {
            if (const int rc = git_index_conflict_remove(merged, source); rc < 0) return std::unexpected(failure(rc));
        }
        // When ours is not the renamed side, theirs must be, so its name is set.
        const std::string& target = n.ours && *n.ours != *n.ancestor ? *n.ours : *n.theirs;
        write_ops_logger().info("CONFLICT (rename/add): '{}' renamed onto '{}', which the other side also holds",
                                *n.ancestor, target);
    }
    return {};
}

}  // namespace

Result<void> place_conflicts_for_checkout(git_index* merged, const ClashLabels& aside) {
    // Unpairing goes first: the move then reads the conflicts afresh and doesn't see sources that
    // were just removed.
    if (auto r = unpair_colliding_renames(merged); !r) return r;
    return move_files_beside_folders(merged, aside);
}

}  // namespace git_logic::sequencer
