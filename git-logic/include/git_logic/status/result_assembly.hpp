#pragma once
// Turning the walk's records into the status list: HEAD entries nobody met become deletions,
// conflicted index paths get their classification, missing hashes and sizes are filled in,
// and the list is sorted by path.
#include <atomic>
#include <string>
#include <vector>

#include <git2/types.h>

#include "git_logic/status/file_change.hpp"
#include "git_logic/status/head_tree_cache.hpp"
#include "git_logic/status/index_file.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::status {

struct AssemblyInput {
    std::vector<std::vector<StatusRecord>> records;  // runs of records, in no particular order
    const HeadTreeCache& cache;
    const std::vector<std::string>& unreadable_dirs;
    const IndexFile& index;
    const std::string& workdir;
    git_repository* repo;
    bool stop_at_first_change = false;
};

std::vector<shared_contracts::ChangedFile> assemble_status_results(AssemblyInput input);

// The one-record answer of a scan asked to stop at the first change when the index is conflicted.
std::vector<shared_contracts::ChangedFile> stop_shortcut_for_conflicts(const std::string& first_conflicted_path);

shared_contracts::ConflictType conflict_type_from_stages(bool ancestor, bool ours, bool theirs);

// True when the blob exists and has a zero byte among its first 8,000 bytes.
bool blob_has_nul_prefix(git_repository* repo, const git_oid& id);

// Marks every cache entry at or below `dir` (a relative directory path, "" for all) as seen.
void mark_subtree_seen(const HeadTreeCache& cache, const std::string& dir);

}  // namespace git_logic::status
