#pragma once
// The per-repository commit graph: every commit seen so far with its time and parents, filled
// lazily from libgit2 and kept in the "graph.cache" file between sessions.
//   65,536 buckets chosen by the first two id bytes, nodes in insertion order within a bucket;
//   one flat parent table; nodes and parent ids are only ever appended.
#include <git2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "git_logic/acceleration_structure/graph_node.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::acceleration_structure {

inline constexpr std::size_t kBucketCount = 65536;

struct LockedGraph;

class AccelerationStructure {
public:
    AccelerationStructure();

    static std::size_t bucket_of(const shared_contracts::ObjectId& id) {
        return static_cast<std::size_t>(id.bytes()[0]) * 256 + id.bytes()[1];
    }

    // The node with that id; the caller holds at least the read lock.
    const GraphNode* find_node(const shared_contracts::ObjectId& id) const;
    // The parent ids of a node found in this graph (read lock held by the caller).
    std::span<const shared_contracts::ObjectId> parents_of(const GraphNode& node) const {
        return {parents_.data() + node.first_parent_index, node.parent_count};
    }

    // The node, read from libgit2 on a miss and appended (the lock is taken here; a second
    // look under the write lock keeps ids unique when two threads miss on the same commit).
    // Errors: Generic "Failed to find commit <id>: <libgit2 text>".
    static shared_contracts::Result<GraphNode> get_or_load_node(LockedGraph& graph, git_repository* repository,
                                                                const shared_contracts::ObjectId& id);

    // Appends a node whose id is not yet present; returns it. Write lock held by the caller.
    // More than 255 parents cannot be recorded in one byte: such a commit is refused.
    std::optional<GraphNode> append(const shared_contracts::ObjectId& id, std::int64_t time,
                                    std::span<const shared_contracts::ObjectId> parents);

    // Never fails: a missing file gives an empty graph silently; an unreadable, foreign or
    // corrupt one gives an empty graph and one line on standard error.
    static AccelerationStructure load_from_file(const std::string& path);
    // Writes the whole graph through "<path>.tmp" and a rename (caller holds the read lock).
    std::error_code save_to_file(const std::string& path) const;

    // Raw form used by the cache file: nodes in bucket order, the parent table.
    const std::vector<std::vector<GraphNode>>& buckets() const { return buckets_; }
    const std::vector<shared_contracts::ObjectId>& parents() const { return parents_; }
    std::size_t node_count() const { return node_count_; }
    void push_loaded(const GraphNode& node);  // file order, no checks
    void reserve_bucket(std::size_t bucket, std::size_t nodes) { buckets_[bucket].reserve(nodes); }
    void set_parents(std::vector<shared_contracts::ObjectId> parents) { parents_ = std::move(parents); }

private:
    std::vector<std::vector<GraphNode>> buckets_;
    std::vector<shared_contracts::ObjectId> parents_;
    std::size_t node_count_ = 0;
};

// The graph behind its read-write lock, shared by the repository context, every branch-list
// build and every walker. Readers copy what they need and release the lock before any libgit2
// call; writers hold it only to re-check and append.
struct LockedGraph {
    std::shared_mutex mutex;
    AccelerationStructure graph;
    explicit LockedGraph(AccelerationStructure g) : graph(std::move(g)) {}
};
using SharedGraph = std::shared_ptr<LockedGraph>;

SharedGraph make_shared_graph(AccelerationStructure graph = AccelerationStructure());

}  // namespace git_logic::acceleration_structure
