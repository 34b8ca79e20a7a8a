#include "git_logic/worktree/cached_trees.hpp"

#include <git2/sys/index.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::worktree {

namespace {

// git's spelling of a tree entry's mode, for the modes an index entry can have; none for any
// other (an index holding such a tree is not given cached trees).
std::string_view mode_text(git_filemode_t mode) {
    switch (mode) {
        case GIT_FILEMODE_BLOB: return "100644";
        case GIT_FILEMODE_BLOB_EXECUTABLE: return "100755";
        case GIT_FILEMODE_LINK: return "120000";
        case GIT_FILEMODE_COMMIT: return "160000";
        case GIT_FILEMODE_TREE: return "40000";
        default: return {};
    }
}

// One folder's cached tree: its name, the entries beneath it, its id and its folders' records.
struct Node {
    std::string name;
    std::size_t entries = 0;
    git_oid id{};
    std::vector<Node> folders;
};

class Walk {
public:
    Walk(git_repository* repository, git_index* index)
        : repository_(repository), index_(index), count_(git_index_entrycount(index)) {}

    // The cached tree of `tree` at `prefix` (empty, or ending in '/'), checked against the index
    // entries from the next one on; false where the index does not hold it exactly.
    bool node(const git_tree* tree, std::string& prefix, Node& out) {
        const std::size_t entries = git_tree_entrycount(tree);
        if (entries == 0) return false;  // an empty folder: no entry of the index makes it
        std::string bytes;
        for (std::size_t i = 0; i < entries; ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
            const git_filemode_t mode = git_tree_entry_filemode_raw(entry);
            const std::string_view text = mode_text(mode);
            if (text.empty()) return false;
            const char* name = git_tree_entry_name(entry);
            const git_oid* id = git_tree_entry_id(entry);
            bytes.append(text).append(1, ' ').append(name).append(1, '\0');
            bytes.append(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ);
            const std::size_t length = prefix.size();
            prefix.append(name);
            bool held = false;
            if (mode == GIT_FILEMODE_TREE) {
                git_tree* raw = nullptr;
                if (git_tree_lookup(&raw, repository_, id) == 0) {
                    const repository::TreeHandle sub(raw);
                    Node& folder = out.folders.emplace_back();
                    folder.name = name;
                    prefix.push_back('/');
                    const std::size_t before = next_;
                    held = node(sub.get(), prefix, folder);
                    out.entries += next_ - before;
                } else {
                    git_error_clear();
                }
            } else {
                held = takes(prefix, mode, *id);
                out.entries += held ? 1 : 0;
            }
            prefix.resize(length);
            if (!held) return false;
        }
        // The tree object is the one these entries make (git's bytes for them, so git's id).
        if (git_odb_hash(&out.id, bytes.data(), bytes.size(), GIT_OBJECT_TREE) != 0) {
            git_error_clear();
            return false;
        }
        return git_oid_equal(&out.id, git_tree_id(tree));
    }

    bool all_taken() const { return next_ == count_; }

private:
    // Whether the next index entry is `path` at stage 0 with `mode` and `id`, and not merely
    // intended to be added.
    bool takes(const std::string& path, git_filemode_t mode, const git_oid& id) {
        if (next_ >= count_) return false;
        const git_index_entry* e = git_index_get_byindex(index_, next_);
        if (e == nullptr || std::strcmp(e->path, path.c_str()) != 0 || git_index_entry_stage(e) != 0 ||
            e->mode != static_cast<std::uint32_t>(mode) || !git_oid_equal(&e->id, &id) ||
            (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0)
            return false;
        ++next_;
        return true;
    }

    git_repository* repository_;
    git_index* index_;
    std::size_t count_;
    std::size_t next_ = 0;
};

// As git writes a cached tree: "<name>\0<entries> <folders>\n<id>", then its folders, in the
// order git keeps them (shorter names first, then by their bytes).
void put(std::string& out, Node& node) {
    out.append(node.name).append(1, '\0');
    out.append(std::to_string(node.entries)).append(1, ' ').append(std::to_string(node.folders.size()));
    out.append(1, '\n').append(reinterpret_cast<const char*>(node.id.id), GIT_OID_RAWSZ);
    std::sort(node.folders.begin(), node.folders.end(), [](const Node& a, const Node& b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    for (Node& folder : node.folders) put(out, folder);
}

}  // namespace

std::optional<std::string> cached_trees_of(git_repository* repository, git_index* index, const git_tree* tree) {
    if (tree == nullptr) return std::nullopt;
    Walk walk(repository, index);
    Node root;
    std::string prefix;
    if (!walk.node(tree, prefix, root) || !walk.all_taken()) return std::nullopt;
    std::string out;
    put(out, root);
    return out;
}

}  // namespace git_logic::worktree
