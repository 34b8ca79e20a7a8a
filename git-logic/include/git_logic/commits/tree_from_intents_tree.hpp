#pragma once
// Applying tree modifications to a base tree with libgit2 tree builders, rebuilding every
// directory level on the way and pruning directories that become empty.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <git2.h>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

inline constexpr std::uint32_t kModeRegular = 0100644;
inline constexpr std::uint32_t kModeExecutable = 0100755;
inline constexpr std::uint32_t kModeSymlink = 0120000;
inline constexpr std::uint32_t kModeTree = 0040000;
inline constexpr std::uint32_t kModeGitlink = 0160000;

// The stat data of the working-tree file a blob was made from, taken from the descriptor read
// (the same before and after the read): what its index entry carries, as git add gives it.
struct ReadStat {
    std::int64_t ctime_seconds = 0, ctime_nanoseconds = 0, mtime_seconds = 0, mtime_nanoseconds = 0;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::uint32_t uid = 0, gid = 0;
    friend bool operator==(const ReadStat&, const ReadStat&) = default;
};

namespace tree_modification {
// Put the entry at `path`; when `old_path` is present, remove that first (a rename).
struct Upsert {
    std::string path;
    std::optional<std::string> old_path;
    shared_contracts::ObjectId id;
    std::uint32_t mode = kModeRegular;
    std::optional<ReadStat> read;  // a whole working-tree file's, when the blob was made from it
    friend bool operator==(const Upsert&, const Upsert&) = default;
};
struct Remove {
    std::string path;
    friend bool operator==(const Remove&, const Remove&) = default;
};
}  // namespace tree_modification
using TreeModification = std::variant<tree_modification::Upsert, tree_modification::Remove>;

// The path's components: only "/" separates them and empty components are dropped.
std::vector<std::string_view> split_tree_path(std::string_view path);

// Applies the modifications to the base tree and writes the new root tree: every removal (and
// the earlier path of every rename) first, then every insertion in list order, so the result
// does not depend on where a file and a folder that trade places come in the list.
shared_contracts::Result<shared_contracts::ObjectId> create_modified_tree(
    git_repository* repository, const shared_contracts::ObjectId& base_tree_id,
    std::span<const TreeModification> modifications);

// Inserts the entry below `builder` along `components`, creating or rebuilding every
// directory on the way; a file where a directory must be is replaced by it.
shared_contracts::Result<void> insert_tree_entry_recursive(git_repository* repository, git_treebuilder* builder,
                                                           std::span<const std::string_view> components,
                                                           const git_oid& id, std::uint32_t mode,
                                                           std::string_view full_path);

// Removes the entry along `components`; directories emptied by the removal vanish at every
// level. False when there was nothing to remove (and nothing changed).
shared_contracts::Result<bool> remove_tree_entry_recursive(git_repository* repository, git_treebuilder* builder,
                                                           std::span<const std::string_view> components,
                                                           std::string_view full_path);

shared_contracts::Result<bool> remove_path_from_tree(git_repository* repository, git_treebuilder* root,
                                                     std::string_view path);

}  // namespace git_logic::commits
