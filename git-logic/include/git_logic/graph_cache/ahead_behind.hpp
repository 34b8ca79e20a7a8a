#pragma once
// How far two commits have diverged, counted as `git rev-list --left-right --count L...R` does:
// commits reachable from one tip and not from the other, over the commit graph.
#include <git2.h>

#include <cstdint>

#include "git_logic/graph_cache/commit_graph.hpp"

namespace git_logic::graph_cache {

struct AheadBehind {
    std::uint64_t ahead = 0;   // reachable from the local tip only
    std::uint64_t behind = 0;  // reachable from the upstream tip only
    friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// Walks newest-first from both tips, painting each commit with the side(s) that reach it, until
// only commits reached from both sides remain; a commit that learns a side late passes it on
// to its ancestors again, so clock skew cannot make a shared commit count as one-sided.
// Misses are read from `repository` and appended to the graph.
shared_contracts::Result<AheadBehind> graph_ahead_behind(LockedGraph& graph, git_repository* repository,
                                                         const shared_contracts::ObjectId& local,
                                                         const shared_contracts::ObjectId& upstream);

}  // namespace git_logic::graph_cache
