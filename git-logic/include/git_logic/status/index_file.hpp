#pragma once
// A read-only view of the repository's index file, parsed directly (versions 2, 3 and 4).
// The status scan needs the stat data git records (size, modification and change time, inode)
// and the entry flags. Index forms whose entries live elsewhere are read completely, never
// mistaking an absent entry for a deletion: a split index (core.splitIndex) is merged with its
// "sharedindex.<id>" file, and the directory entries of a sparse index are expanded from their
// trees (expand_sparse_directories).
#include <array>
#include <deque>
#include <memory>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2/types.h>

namespace git_logic::status {

inline constexpr std::uint32_t kModeTree = 0040000;
inline constexpr std::uint32_t kModeBlob = 0100644;
inline constexpr std::uint32_t kModeExecutable = 0100755;
inline constexpr std::uint32_t kModeSymlink = 0120000;
inline constexpr std::uint32_t kModeGitlink = 0160000;

// The time and identity fields git compares to decide that a file is unchanged since it was
// indexed (all truncated to 32 bits as the index stores them).
struct StatData {
    std::uint32_t ctime_s = 0;
    std::uint32_t ctime_ns = 0;
    std::uint32_t mtime_s = 0;
    std::uint32_t mtime_ns = 0;
    std::uint32_t ino = 0;
    std::uint32_t size = 0;
};

struct IndexEntry {
    std::string_view path;  // raw bytes, "/"-separated; owned by the IndexFile
    StatData stat;
    std::uint32_t mode = 0;
    std::array<unsigned char, 20> id{};
    unsigned stage = 0;  // 0 = merged, 1 = ancestor, 2 = ours, 3 = theirs
    bool skip_worktree = false;
    bool intent_to_add = false;
    bool assume_unchanged = false;  // the "valid" flag (git update-index --assume-unchanged)
};

// A node of the index's cache of tree ids ("TREE" extension): when valid, the index entries
// below `path` are exactly the tree `id` (entry_count of them).
struct CacheTreeNode {
    std::string path;  // "" for the root, else a top-level directory name
    std::int64_t entry_count = -1;  // -1: invalidated since the tree was last written
    std::array<unsigned char, 20> id{};
};

struct IndexFile {
    IndexFile() = default;
    IndexFile(IndexFile&&) = default;
    IndexFile& operator=(IndexFile&&) = default;
    std::vector<IndexEntry> entries;  // in file order
    // Modification time of the index file itself: entries recorded at or after it are "racy"
    // (the file may have changed within the same clock tick) and must be compared by content.
    std::uint32_t file_mtime_s = 0;
    std::uint32_t file_mtime_ns = 0;
    bool exists = false;
    // The root and top-level nodes of the cached tree ids, in file order (empty without one).
    std::vector<CacheTreeNode> cache_tree;
    // A sparse index: some entries are directories (mode 040000, path ending in "/") standing
    // for a whole tree outside the sparse checkout.
    bool has_sparse_directories = false;
    // What the entries' paths point into: the mapped files (the index, and the shared index of a
    // split index), and the paths spelt out here (a version 4 index stores only differences to
    // the previous path; expanded sparse directories).
    std::vector<std::shared_ptr<const void>> mappings;
    std::deque<std::string> expanded_paths;
};

// Reads `<git_dir>/index` (and, for a split index, the shared index beside it). A missing file is
// an empty index. Fails with a readable message for a damaged file or a missing shared index.
// A large index's entry buffer is faulted in by up to `thread_count` threads (absent: one per CPU).
std::expected<IndexFile, std::string> read_index_file(const std::string& index_path,
                                                      std::optional<unsigned> thread_count = std::nullopt);

// Replaces every sparse directory entry by the entries of its tree (read from `repo`'s object
// database), each marked skip-worktree as git does when it expands a sparse index. Fails when a
// tree cannot be read.
std::expected<void, std::string> expand_sparse_directories(IndexFile& index, git_repository* repo);

// The stage-0 entry of `path` (entries are sorted by path, then stage); null when there is none.
const IndexEntry* find_index_entry(const IndexFile& index, std::string_view path);

// The entry count from the header only (for sizing), or nothing when it cannot be read.
std::expected<std::uint32_t, std::string> read_index_entry_count(const std::string& index_path);

}  // namespace git_logic::status
