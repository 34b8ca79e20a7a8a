/*
 * Yields commits newest first from the pushed ids and skips those reached from the hidden ones.
 * push() and hide() load nodes through the shared graph into two heaps; next() expands hidden
 * commits down to the time of the newest pending one before it judges that one. Hidden ids
 * therefore have to be set before next() hands out their ancestors.
 */
#include "git_logic/graph_cache/graph_walker.hpp"

#include <algorithm>
#include <mutex>

namespace git_logic::graph_cache {

using shared_contracts::ObjectId;

namespace {

// Standard heaps keep the greatest element at the front, so comparing by time puts the newest
// commit there.
bool older(const GraphNode& a, const GraphNode& b) { return a.time < b.time; }

void heap_push(std::vector<GraphNode>& heap, const GraphNode& node) {
    heap.push_back(node);
    std::push_heap(heap.begin(), heap.end(), older);
}

GraphNode heap_pop(std::vector<GraphNode>& heap) {
    std::pop_heap(heap.begin(), heap.end(), older);
    GraphNode top = heap.back();
    heap.pop_back();
    return top;
}

}  // namespace

GraphWalker::GraphWalker(LockedGraph& graph, git_repository* repository) : graph_(graph), repository_(repository) {}

shared_contracts::Result<void> GraphWalker::push(const ObjectId& id) {
    auto node = AccelerationStructure::get_or_load_node(graph_, repository_, id);
    if (!node) return std::unexpected(node.error());
    heap_push(pending_, *node);
    return {};
}

shared_contracts::Result<void> GraphWalker::hide(const ObjectId& id) {
    if (!hidden_.insert(id).second) return {};
    auto node = AccelerationStructure::get_or_load_node(graph_, repository_, id);
    if (!node) return std::unexpected(node.error());
    heap_push(hidden_heap_, *node);
    return {};
}

shared_contracts::Result<std::optional<ObjectId>> GraphWalker::next() {
    std::vector<ObjectId> parents;
    for (;;) {
        if (pending_.empty()) return std::nullopt;
        // On equal times the hidden side goes first: with both fronts at 100, the hidden commit's
        // parents are marked before the pending commit is judged.
        if (!hidden_heap_.empty() && hidden_heap_.front().time >= pending_.front().time) {
            const GraphNode top = heap_pop(hidden_heap_);
            {
                // The parents are copied so that the lock is released before hide() goes back to
                // the graph to load them.
                std::shared_lock lock(graph_.mutex);
                const auto slice = graph_.graph.parents_of(top);
                parents.assign(slice.begin(), slice.end());
            }
            for (const ObjectId& parent : parents)
                if (auto r = hide(parent); !r) return std::unexpected(r.error());
            continue;
        }
        const GraphNode current = heap_pop(pending_);
        // Two children can both push a parent that is not yet visited, so the duplicate is dropped
        // here.
        if (hidden_.contains(current.id) || !visited_.insert(current.id).second) continue;
        {
            std::shared_lock lock(graph_.mutex);
            const auto slice = graph_.graph.parents_of(current);
            const std::size_t take = first_parent_only ? std::min<std::size_t>(slice.size(), 1) : slice.size();
            parents.assign(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(take));
        }
        for (const ObjectId& parent : parents) {
            if (visited_.contains(parent) || hidden_.contains(parent)) continue;
            if (auto r = push(parent); !r) return std::unexpected(r.error());
        }
        return current.id;
    }
}

}  // namespace git_logic::graph_cache
