#pragma once
// Whether an index held in memory still holds the index file on disk: so that a lock taken over
// that file need not read it again. libgit2 says neither whether its index was changed in memory
// since it read the file nor which file it read; the file says what it holds.
#include <git2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace git_logic::worktree {

// The entries whose stat data in memory are not the file's (a refresh in memory settled them):
// each with its place among the entries and its path.
struct SettledStatData {
    std::vector<std::size_t> at;
    std::vector<std::string> paths;
    std::vector<git_index_entry> stat;  // only the stat fields count
    std::size_t size() const { return at.size(); }
};

// When `index` holds exactly the file at `path` as it is now, but for stat data settled in
// memory: the file ends with the checksum the index recorded when it read (or wrote) it; it is
// of version 2 or 3, the index's version; it has the same entries in the same order (path,
// stage, flags, mode, object); neither side has conflict names or resolve-undo data. Then the
// entries whose stat data differ from the file's; otherwise nothing, and only a read of the file
// makes the index the file's.
std::optional<SettledStatData> index_as_on_disk(git_index* index, const char* path);

// Puts `settled` back on the entries of `index` read again from the same file (the same paths in
// the same places); an entry that is not the same path is left as read.
void put_back_settled_stat_data(git_index* index, const SettledStatData& settled);

}  // namespace git_logic::worktree
