#pragma once
// The working-tree status of a repository relative to HEAD's tree: one ChangedFile for every
// path whose working-tree state differs from HEAD, and one for every path in conflict.
// Staged and unstaged changes are not told apart; the index supplies recorded stat data,
// conflicts, submodule paths and the set of tracked directories.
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
};

// `path` is any directory inside the repository (discovered upward as git does).
shared_contracts::Result<std::vector<shared_contracts::ChangedFile>> compute_working_tree_status(
    const std::string& path, const WorkingTreeStatusOptions& options);

// The CPUs this process may run on (sched_getaffinity), or 4 when that cannot be read.
unsigned available_parallelism();

}  // namespace git_logic::status
