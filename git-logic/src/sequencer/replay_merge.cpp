#include "git_logic/sequencer/replay_merge.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/commits/empty_blob.hpp"
#include "git_logic/repository/object_lookup.hpp"

namespace git_logic::sequencer {

using commits::empty_blob_id;
using commits::empty_blob_oid;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

bool is_file_mode(std::uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

struct EmptyFiles {
    git_oid empty{};
    std::vector<std::string> paths;
};

int collect_empty_file(const char* root, const git_tree_entry* entry, void* payload) noexcept {
    try {
        auto& found = *static_cast<EmptyFiles*>(payload);
        if (is_file_mode(git_tree_entry_filemode(entry)) && git_oid_equal(git_tree_entry_id(entry), &found.empty))
            found.paths.push_back(std::string(root) + git_tree_entry_name(entry));
        return 0;
    } catch (...) {
        return -1;
    }
}

// The three trees the merge reads: the given ones, or copies in which every empty file of the
// ancestor that a side deletes (and that path wherever a side still holds it empty) holds a
// one-line blob of its own. libgit2 pairs a deleted file with an added one of the same blob
// before it measures similarity, and the empty blob is the same for every empty file; git never
// takes an empty file for a rename. A blob unique to the path pairs with nothing (one line is too
// little for a similarity signature), and the path merges as before: the sides that held the
// same blob still do, and a side that deleted it still lacks it, so no content merge reads it.
class MergeInputs {
public:
    const git_tree* ancestor = nullptr;
    const git_tree* ours = nullptr;
    const git_tree* theirs = nullptr;
    std::vector<git_oid> stand_ins;

    Result<void> prepare(git_repository* repository, const git_tree* a, const git_tree* o, const git_tree* t) {
        ancestor = a;
        ours = o;
        theirs = t;
        if (a == nullptr) return {};
        EmptyFiles found;
        found.empty = empty_blob_oid().to_git_oid();
        if (const int rc = git_tree_walk(a, GIT_TREEWALK_PRE, &collect_empty_file, &found); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        std::vector<std::string> paths;
        std::vector<git_tree_update> updates[3];
        for (const auto& path : found.paths) {
            const auto mine = repository::tree_entry_at(o, path.c_str());
            const auto other = repository::tree_entry_at(t, path.c_str());
            const bool deleted = !mine || mine->is_folder() || !other || other->is_folder();
            if (!deleted) continue;
            const std::string text = fmt::format("empty file at {}", hex_of(path));
            git_oid stand_in{};
            if (const int rc = git_blob_create_from_buffer(&stand_in, repository, text.data(), text.size()); rc < 0)
                return std::unexpected(BackendError::from_git_error(rc));
            stand_ins.push_back(stand_in);
            paths.push_back(path);
        }
        if (paths.empty()) return {};
        const git_tree* trees[3] = {a, o, t};
        for (std::size_t i = 0; i < paths.size(); ++i) {
            for (int side = 0; side < 3; ++side) {
                const auto at = repository::tree_entry_at(trees[side], paths[i].c_str());
                if (!at || !is_file_mode(at->mode) || !git_oid_equal(&at->id, &found.empty)) continue;
                git_tree_update update{};
                update.action = GIT_TREE_UPDATE_UPSERT;
                update.id = stand_ins[i];
                update.filemode = at->mode;
                update.path = paths[i].c_str();
                updates[side].push_back(update);
            }
        }
        for (int side = 0; side < 3; ++side) {
            if (updates[side].empty()) continue;
            git_oid written{};
            if (const int rc = git_tree_create_updated(&written, repository, const_cast<git_tree*>(trees[side]),
                                                       updates[side].size(), updates[side].data());
                rc < 0)
                return std::unexpected(BackendError::from_git_error(rc));
            git_tree* raw = nullptr;
            if (const int rc = git_tree_lookup(&raw, repository, &written); rc < 0)
                return std::unexpected(BackendError::from_git_error(rc));
            owned_[side] = repository::TreeHandle(raw);
        }
        ancestor = owned_[0] ? owned_[0].get() : a;
        ours = owned_[1] ? owned_[1].get() : o;
        theirs = owned_[2] ? owned_[2].get() : t;
        return {};
    }

private:
    repository::TreeHandle owned_[3];

    static std::string hex_of(const std::string& path) {
        std::string out;
        out.reserve(path.size() * 2);
        for (const unsigned char c : path) out += fmt::format("{:02x}", c);
        return out;
    }
};

// The empty blob back in every entry that holds a stand-in. The entries are changed in place:
// their paths and stages stay, and adding them anew would let the index drop entries it takes
// for a file/folder collision.
void restore_empty_files(git_index* index, const std::vector<git_oid>& stand_ins) {
    if (stand_ins.empty()) return;
    const git_oid empty = empty_blob_oid().to_git_oid();
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        auto* entry = const_cast<git_index_entry*>(git_index_get_byindex(index, i));
        for (const auto& stand_in : stand_ins)
            if (git_oid_equal(&entry->id, &stand_in)) entry->id = empty;
    }
}

// One side's value of a three-way merge where at most one side changed it.
template <class T, class Equal>
std::optional<T> one_sided(const T& base, const T& mine, const T& other, Equal equal) {
    if (equal(mine, base)) return other;
    if (equal(other, base) || equal(mine, other)) return mine;
    return std::nullopt;
}

// A file (not a link) at the same path on all three sides whose content only one side changed
// and whose mode only one side changed: git takes the changed content and the changed mode,
// and libgit2 leaves a conflict when the file is binary.
Result<void> merge_content_and_mode_apart(git_repository* repository, git_index* index) {
    struct Resolved {
        std::string path;
        git_oid id{};
        std::uint32_t mode = 0;
    };
    std::vector<Resolved> resolved;
    git_index_conflict_iterator* raw = nullptr;
    if (const int rc = git_index_conflict_iterator_new(&raw, index); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    const git_index_entry* a = nullptr;
    const git_index_entry* o = nullptr;
    const git_index_entry* t = nullptr;
    int rc = 0;
    while ((rc = git_index_conflict_next(&a, &o, &t, raw)) == 0) {
        if (a == nullptr || o == nullptr || t == nullptr) continue;
        if (!is_file_mode(a->mode) || !is_file_mode(o->mode) || !is_file_mode(t->mode)) continue;
        if (std::string_view(a->path) != o->path || std::string_view(a->path) != t->path) continue;
        const auto same_id = [](const git_oid& x, const git_oid& y) { return git_oid_equal(&x, &y) != 0; };
        const auto id = one_sided(a->id, o->id, t->id, same_id);
        const auto mode = one_sided(a->mode, o->mode, t->mode, std::equal_to<>());
        if (!id || !mode) continue;
        resolved.push_back(Resolved{o->path, *id, *mode});
    }
    git_index_conflict_iterator_free(raw);
    if (rc != GIT_ITEROVER) return std::unexpected(BackendError::from_git_error(rc));
    if (resolved.empty()) return {};
    if (auto empty = empty_blob_id(repository); !empty) return std::unexpected(empty.error());
    for (const auto& r : resolved) {
        // Left as the conflict it is when a folder of files also stands at the path.
        const std::string below = r.path + "/";
        std::size_t at = 0;
        if (git_index_find_prefix(&at, index, below.c_str()) == 0) continue;
        git_error_clear();
        git_index_entry entry{};
        entry.path = r.path.c_str();
        entry.id = r.id;
        entry.mode = r.mode;
        if (const int removed = git_index_conflict_remove(index, r.path.c_str()); removed < 0)
            return std::unexpected(BackendError::from_git_error(removed));
        if (const int added = git_index_add(index, &entry); added < 0)
            return std::unexpected(BackendError::from_git_error(added));
    }
    return {};
}

}  // namespace

Result<repository::IndexHandle> merge_trees_for_replay(git_repository* repository, const git_tree* ancestor,
                                                     const git_tree* ours, const git_tree* theirs,
                                                     std::string_view context) {
    MergeInputs inputs;
    if (auto prepared = inputs.prepare(repository, ancestor, ours, theirs); !prepared)
        return std::unexpected(shared_contracts::with_context(context, prepared.error().display()));
    git_merge_options options;
    git_merge_options_init(&options, GIT_MERGE_OPTIONS_VERSION);
    options.flags = GIT_MERGE_FIND_RENAMES;
    git_index* raw_index = nullptr;
    if (const int rc = git_merge_trees(&raw_index, repository, inputs.ancestor, inputs.ours, inputs.theirs, &options);
        rc < 0)
        return std::unexpected(shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc)));
    repository::IndexHandle index(raw_index);
    if (!inputs.stand_ins.empty()) {
        if (auto empty = empty_blob_id(repository); !empty) return std::unexpected(empty.error());
        restore_empty_files(index.get(), inputs.stand_ins);
    }
    if (auto merged = merge_content_and_mode_apart(repository, index.get()); !merged)
        return std::unexpected(merged.error());
    return index;
}

}  // namespace git_logic::sequencer
