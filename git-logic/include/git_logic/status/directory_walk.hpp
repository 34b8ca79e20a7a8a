#pragma once
// The parallel directory walk of the status scan.
//
// Workers take batches of directories from one shared queue, list each with getdents64, and
// decide per entry: a submodule (compare its checked-out commit), a directory holding tracked
// files (enter it), an untracked directory (enter it unless ignored; a nested repository is one
// entry), a file HEAD knows (test it), or an untracked file (report it unless ignored). Every
// HEAD entry met is marked in a shared atomic bit set, so the ones never met become deletions.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/status/file_change.hpp"
#include "git_logic/status/hash_set.hpp"
#include "git_logic/status/head_tree_cache.hpp"
#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/status/index_file.hpp"

namespace git_logic::status {

struct WalkWorkItem {
    std::string abs_path;  // no trailing "/"
    std::string rel_path;  // "" for the working directory itself
    rules::IgnoreFramePtr ignore = nullptr;  // the ignore rules of the parent directory (none at the top)
    bool attributes_above = false;    // a directory above lists a ".gitattributes"
};

// The shared state of one walk.
struct WalkQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<WalkWorkItem> pending;
    unsigned busy = 0;  // batches taken and not yet returned
    std::atomic<bool> walk_finished{false};
};

struct WalkResults {
    std::mutex mutex;
    std::vector<std::vector<StatusRecord>> records;  // runs of records, in no particular order
    // Directories that exist but could not be listed (permissions, I/O errors): what HEAD has
    // below them is unknown, never deleted.
    std::vector<std::string> unreadable_dirs;
};

struct WalkContext {
    WalkQueue& queue;
    WalkResults& results;
    const HeadTreeCache& cache;
    const PathHashSet& gitlink_paths;
    const PathHashSet& tracked_dirs;
    const PathHashSet& index_only_paths;  // stage-0 index paths HEAD's tree lacks (staged new files)
    const ChangeTestSettings& settings;
    const IndexFile& index;  // the attributes files and entries the change test reads
    std::string workdir;  // the repository's working directory, no trailing "/"
    bool include_untracked = true;
    bool stop_at_first_change = false;
    // The ignore rules for untracked paths; none: nothing is ignored.
    const rules::IgnoreRules* ignore_rules = nullptr;
    // The caller's registry of filter processes, or nothing: each worker then has its own.
    filters::FilterProcesses* filter_processes = nullptr;
    const filters::FilterWaiting* filter_waiting = nullptr;
};

// Runs one worker until the walk is finished for it.
void workdir_walk_worker(WalkContext& ctx);

// Lines whose text after leading Unicode white space starts with "<<<<<<< ".
std::uint32_t count_conflict_markers(std::string_view text);

}  // namespace git_logic::status
