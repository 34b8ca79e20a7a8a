#include "git_logic/worktree/landed_index_entries.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <git2/sys/index.h>

namespace git_logic::worktree {

using shared_contracts::Result;

namespace {

// The mode an index entry gets from libgit2 (as git_index_add makes it).
std::uint32_t index_mode(std::uint32_t mode) {
    if (S_ISLNK(mode)) return S_IFLNK;
    if (S_ISDIR(mode) || (mode & S_IFMT) == (S_IFLNK | S_IFDIR)) return S_IFLNK | S_IFDIR;
    return S_IFREG | ((mode & 0100) != 0 ? 0755 : 0644);
}

// The modes git_index_add takes (any other it refuses).
bool addable_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK ||
           mode == GIT_FILEMODE_COMMIT;
}

std::string_view folder_of(const char* path) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
}

Result<void> add_to_index(git_index* index, const git_index_entry& entry) {
    if (const int rc = git_index_add(index, &entry); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to update the index"));
    return {};
}

}  // namespace

Result<void> LandedIndexEntries::add(const git_index_entry& entry) {
    auto* held = const_cast<git_index_entry*>(git_index_get_bypath(index_, entry.path, 0));
    // A new path (or, in an index that ignores case, one held under another case) is inserted;
    // a mode libgit2 refuses is refused as it refuses it.
    if (held == nullptr || std::strcmp(held->path, entry.path) != 0 || !addable_mode(entry.mode)) {
        return add_to_index(index_, entry);
    }
    const std::uint32_t mode = index_mode(entry.mode);
    const bool tree_changed = held->mode != mode || !git_oid_equal(&held->id, &entry.id);
    const char* path = held->path;
    const std::size_t length = std::strlen(path);
    *held = entry;
    held->path = path;
    held->mode = mode;
    held->flags = static_cast<std::uint16_t>((entry.flags & ~GIT_INDEX_ENTRY_NAMEMASK) |
                                             std::min<std::size_t>(length, GIT_INDEX_ENTRY_NAMEMASK));
    held->flags_extended = entry.flags_extended | GIT_INDEX_ENTRY_UPTODATE;
    if (tree_changed) stale_folders_.try_emplace(std::string(folder_of(path)), path);
    return {};
}

LandedIndexEntries::~LandedIndexEntries() {
    if (!stale_folders_.empty() && !finish()) git_error_clear();
}

Result<void> LandedIndexEntries::finish() {
    // Adding one entry of a folder again (as it is) invalidates its cached trees up to the top.
    for (const auto& [folder, path] : stale_folders_) {
        const git_index_entry* held = git_index_get_bypath(index_, path.c_str(), 0);
        if (held == nullptr) continue;
        const git_index_entry again = *held;
        if (auto added = add_to_index(index_, again); !added) return added;
    }
    stale_folders_.clear();
    return {};
}

Result<bool> read_tree_into_empty_index(git_index* index, const git_tree* tree) {
    if (git_index_entrycount(index) != 0) return false;
    if (const int rc = git_index_read_tree(index, tree); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to read the tree into the index"));
    const std::size_t count = git_index_entrycount(index);
    std::unordered_set<std::string_view> folders_seen;
    bool standing = true;
    for (std::size_t i = 0; i < count && standing; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (i > 0 && std::strcmp(git_index_get_byindex(index, i - 1)->path, e->path) == 0) standing = false;
        // Each folder above the entry is looked up once: is there an entry at its path?
        const std::string_view path(e->path);
        for (std::size_t slash = path.rfind('/'); standing && slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            const std::string_view folder = path.substr(0, slash);
            if (!folders_seen.insert(folder).second) break;
            if (git_index_get_bypath(index, std::string(folder).c_str(), 0) != nullptr) standing = false;
        }
    }
    if (standing) return true;
    if (const int rc = git_index_clear(index); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to clear the index"));
    return false;
}

}  // namespace git_logic::worktree
