#pragma once
// The working-tree status of a repository relative to HEAD's tree: one ChangedFile for every
// path whose working-tree state differs from HEAD, and one for every path in conflict.
// Staged and unstaged changes are not told apart; the index supplies recorded stat data,
// conflicts, submodule paths and the set of tracked directories.
#include <git2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git_logic/filters/filter_processes.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::status {

struct WorkingTreeStatusOptions {
    // Threads of every stage (index read, tree cache, walk); absent means the CPUs this process
    // may run on. Must be at least 1.
    std::optional<unsigned> thread_count;
    // Report untracked files that are not ignored.
    bool include_untracked = true;
    // The scan may end as soon as one change is known.
    bool stop_at_first_change = false;
    // The registry of filter processes the scan's clean filters run through: its caller's (an
    // operation's, alive for the call). Without one each walk worker opens its own, whose waits
    // end with `filter_waiting` (the scan's cancel).
    filters::FilterProcesses* filter_processes = nullptr;
    filters::FilterWaiting filter_waiting;
    // An index held in memory (a caller's, whose entries nothing changes during the scan) that
    // the scan compares with HEAD's tree where that costs next to nothing: where the index file's
    // cached trees vouch that its entries are exactly HEAD's tree and `index_as_head` is that
    // file read (the same path) holding the same entries (paths, ids, modes; all merged, none
    // only intended). `head_index_told` is called once, as soon as the scan knows, from the
    // scan's thread: true when that index is proven to hold HEAD's tree, false when it is not
    // known (it may still). Not called when the scan fails before it knows.
    git_index* index_as_head = nullptr;
    std::function<void(bool)> head_index_told;
};

// `path` is any directory inside the repository (discovered upward as git does).
shared_contracts::Result<std::vector<shared_contracts::ChangedFile>> compute_working_tree_status(
    const std::string& path, const WorkingTreeStatusOptions& options);

// How many threads walk a working tree of `tracked_files` files in `tracked_dirs` folders, at
// most `workers`: as many as the job has use for.
unsigned walker_count(unsigned workers, std::size_t tracked_files, std::size_t tracked_dirs);

// The CPUs this process may run on (sched_getaffinity), or 4 when that cannot be read.
unsigned available_parallelism();

}  // namespace git_logic::status
