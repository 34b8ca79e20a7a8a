#pragma once
// Deciding whether one tracked working-tree file differs from HEAD's tree.
//
// The index's recorded stat data settles most files without reading them, as git does: a file
// whose size, modification time, change time and inode all equal what the index recorded when
// it hashed HEAD's content is unchanged, unless that record is "racy" (the index written in the
// second of the file's modification or before, as git's rule has it). The times are compared to
// the nanosecond where git's default build compares seconds: a file changed within its recorded
// second is read, never taken for clean. A file whose size differs from that record is changed, also
// without being read. Everything else is compared by content in Git form: the file
// converted by the attributes and settings (line endings, ident, the LFS clean filter), a
// symbolic link by its target text. File modes count: an executable bit added or removed is a
// modification, a link replaced by a file (or the reverse) a type change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <git2/types.h>

#include "git_logic/filters/checkin_attributes.hpp"
#include "git_logic/status/head_tree_cache.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::status {

// Files above this size are never held in memory; their id is computed by streaming.
inline constexpr std::uint64_t kContentCompareLimit = 64ull << 20;

// What lstat says about a working-tree entry.
struct WorkingStat {
    std::uint64_t size = 0;
    std::int64_t mtime_s = 0;
    std::uint32_t mtime_ns = 0;
    std::int64_t ctime_s = 0;
    std::uint32_t ctime_ns = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;  // st_mode
};

// The content fingerprint the scan stores for a working file: "<size>-<mtime in ns since 1970>".
// Times before 1970 count as 0.
std::string stat_token(std::uint64_t size, std::int64_t mtime_s, std::uint32_t mtime_ns);

// Settings read once per scan.
struct ChangeTestSettings {
    bool file_mode = true;     // core.fileMode
    bool trust_ctime = true;   // core.trustctime
    bool check_inode = true;   // core.checkStat != minimal
    std::uint32_t index_mtime_s = 0;  // the index file's own modification time (racy-git)
    std::uint32_t index_mtime_ns = 0;
    // No attribute file outside the working tree (system, global, info/attributes),
    // core.autocrlf off, and every ".gitattributes" of the index a regular file in the working
    // tree: a file is then converted only when a ".gitattributes" in its directory or above says
    // so, and where the walk listed none the conversion is known to be empty.
    bool only_worktree_attributes = false;
};

// One walk worker's tools: its repository handle, object database and attributes, and a
// reusable buffer.
// With `open` set, the handle is opened by the first test that needs content (most files are
// settled by their recorded stat data, and most workers of a small tree never need it).
struct ChangeTester {
    git_repository* repo = nullptr;
    git_odb* odb = nullptr;
    // The attributes files git reads for a file it compares (the working tree's, never through a
    // link; the index's where the working tree has none), read once per worker.
    filters::CheckinAttributes* attributes = nullptr;
    const ChangeTestSettings* settings = nullptr;
    bool conversion_available = true;
    // Set by the walk for the directory of the file under test: neither it nor any directory
    // above it (up to the top of the working tree) lists a ".gitattributes".
    bool no_worktree_attributes = false;
    std::string file_buffer;
    std::function<bool(ChangeTester&)> open;  // fills repo, odb and attributes; false: no conversion

    bool ready() {
        if (open) {
            conversion_available = open(*this);
            open = nullptr;
        }
        return conversion_available;
    }
};

// A record with the raw path bytes beside it (the record's path is their UTF-8 form).
struct StatusRecord {
    std::string raw_path;
    shared_contracts::ChangedFile file;
};

StatusRecord make_record(std::string_view raw_path, shared_contracts::ChangeType type);

// `dirfd` is the open directory holding the file and `name` its name in it (for readlinkat and
// openat); `abs_path` its absolute path.
std::optional<StatusRecord> test_tracked_file(const TreeCacheEntry& entry, std::string_view rel_path, int dirfd,
                                              const char* name, const WorkingStat& st, ChangeTester& tester);

// True only when the repository in `abs_dir` opens, its HEAD resolves to a commit id, and that
// id differs from `expected` (a submodule with a different commit checked out).
bool submodule_differs(const std::string& abs_dir, const unsigned char* expected);

}  // namespace git_logic::status
