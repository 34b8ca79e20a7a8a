#pragma once
// Every local and remote-tracking branch with its tip, its upstream and how far it has diverged
// from that upstream. Entries of the previous build are taken over while the tips and the upstream
// the configuration names are unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git_logic/graph_cache/commit_graph.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::refs {

// Previous entries by their full reference name.
using BranchReuseMap = std::unordered_map<std::string, shared_contracts::BranchInfo>;

// Local branches first, then remote-tracking ones, each group by reference name byte by byte.
// Symbolic references (a remote's HEAD) and names that are not UTF-8 are left out. Counts are
// those of `git rev-list --left-right --count branch...upstream`, walked through `graph`; without
// a graph, or when the count fails, both are 0. Errors: Git (cannot open), Generic
// "Failed to list branches: ..." (no branch iterator).
shared_contracts::Result<std::vector<shared_contracts::BranchInfo>> list_branches(
    std::string_view path, BranchReuseMap reuse, graph_cache::SharedGraph graph);

// The same on an open repository handle.
shared_contracts::Result<std::vector<shared_contracts::BranchInfo>> list_branches_in(
    git_repository* repository, const BranchReuseMap& reuse, graph_cache::LockedGraph* graph);

}  // namespace git_logic::refs
