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

#include "git_logic/graph_cache/graph_node.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::graph_cache {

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
    // The parent ids of a node found in this graph (read lock held by the caller). A slice lies
    // wholly in the loaded table or wholly in the appended one.
    std::span<const shared_contracts::ObjectId> parents_of(const GraphNode& node) const {
        return parents_of(node.first_parent_index, node.parent_count);
    }
    std::span<const shared_contracts::ObjectId> parents_of(std::uint32_t first_parent_index,
                                                           std::uint8_t parent_count) const {
        if (first_parent_index < loaded_parent_count_) return {loaded_parents_ + first_parent_index, parent_count};
        return {parents_.data() + (first_parent_index - loaded_parent_count_), parent_count};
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

    // Every node in the cache file's order: bucket 0 to 65,535, each in insertion order.
    template <class F>
    void for_each_node(F&& f) const {
        for (std::size_t b = 0; b < kBucketCount; ++b) {
            for (std::uint32_t i = loaded_offsets_[b]; i < loaded_offsets_[b + 1]; ++i) f(loaded_[i]);
            if (!appended_.empty())
                for (const GraphNode& node : appended_[b]) f(node);
        }
    }
    // The parent table in order.
    template <class F>
    void for_each_parent(F&& f) const {
        for (std::size_t i = 0; i < loaded_parent_count_; ++i) f(loaded_parents_[i]);
        for (const auto& id : parents_) f(id);
    }
    std::size_t parent_count() const { return loaded_parent_count_ + parents_.size(); }
    std::vector<shared_contracts::ObjectId> parents() const;  // a copy of the whole table
    std::size_t node_count() const { return node_count_; }

    // A graph over loaded tables: bucket b holds nodes[offsets[b], offsets[b + 1]) in insertion
    // order (offsets has 65,537 entries); `storage` keeps `nodes` and `parents` alive (the mapped
    // cache file, or arrays of their own) and is shared by copies of the graph.
    static AccelerationStructure from_loaded(std::shared_ptr<const void> storage, const GraphNode* nodes,
                                             std::vector<std::uint32_t> offsets, const shared_contracts::ObjectId* parents,
                                             std::size_t parent_count);

private:
    struct LoadedTag {};
    explicit AccelerationStructure(LoadedTag);  // tables left for from_loaded to fill

    // Nodes come in two parts: those loaded from the cache file, in one table grouped by bucket
    // (used where the file lies, without a copy, when it is written in bucket order), and those
    // appended since, per bucket. The parent table likewise.
    std::shared_ptr<const void> storage_;
    const GraphNode* loaded_ = nullptr;
    std::vector<std::uint32_t> loaded_offsets_;  // kBucketCount + 1 entries
    std::vector<std::vector<GraphNode>> appended_;  // kBucketCount lists once anything was appended
    const shared_contracts::ObjectId* loaded_parents_ = nullptr;
    std::size_t loaded_parent_count_ = 0;
    std::vector<shared_contracts::ObjectId> parents_;  // appended; table index loaded_parent_count_ + i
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

}  // namespace git_logic::graph_cache
