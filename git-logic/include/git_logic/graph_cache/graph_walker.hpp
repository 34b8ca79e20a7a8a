#pragma once
// One newest-first walk over the commit graph with hidden (excluded) commits and an optional
// first-parent mode. Created per use, never shared.
#include <git2.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "git_logic/graph_cache/commit_graph.hpp"

namespace git_logic::graph_cache {

class GraphWalker {
public:
    GraphWalker(LockedGraph& graph, git_repository* repository);

    shared_contracts::Result<void> push(const shared_contracts::ObjectId& id);
    shared_contracts::Result<void> hide(const shared_contracts::ObjectId& id);
    // The next commit id, nothing at the end of the walk, or an error.
    shared_contracts::Result<std::optional<shared_contracts::ObjectId>> next();

    bool first_parent_only = false;

private:
    LockedGraph& graph_;
    git_repository* repository_;
    std::vector<GraphNode> pending_;      // max-heap by time
    std::vector<GraphNode> hidden_heap_;  // max-heap by time
    std::unordered_set<shared_contracts::ObjectId> visited_;
    std::unordered_set<shared_contracts::ObjectId> hidden_;
};

}  // namespace git_logic::graph_cache
