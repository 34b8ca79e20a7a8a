/*
 * Holds commits and their parent ids in two layers: a loaded table grouped into buckets by an
 * offset array, and per-bucket vectors for commits appended later. A lookup scans the loaded
 * bucket first, then the appended one. On a miss, get_or_load_node reads the commit from the
 * repository and appends it under the graph's lock. A node names its parents by a start index and
 * a count, so stored parent ids must keep their positions.
 */
#include "git_logic/graph_cache/commit_graph.hpp"

#include <algorithm>
#include <mutex>

#include "git_logic/history/lenient_commit.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::graph_cache {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

// With all offsets zero, each loaded bucket is an empty range, so find_node needs no special case
// for a graph that has no file behind it.
AccelerationStructure::AccelerationStructure() : loaded_offsets_(kBucketCount + 1, 0) {}

AccelerationStructure::AccelerationStructure(LoadedTag) {}

// `nodes` and `parents` point into memory that `storage` owns, so the graph holds on to it.
// `offsets` must not be empty, and its last entry must be the number of nodes.
AccelerationStructure AccelerationStructure::from_loaded(std::shared_ptr<const void> storage, const GraphNode* nodes,
                                                         std::vector<std::uint32_t> offsets, const ObjectId* parents,
                                                         std::size_t parent_count) {
    AccelerationStructure graph{LoadedTag{}};
    graph.storage_ = std::move(storage);
    graph.loaded_ = nodes;
    // Read before the vector is moved away on the next line.
    graph.node_count_ = offsets.back();
    graph.loaded_offsets_ = std::move(offsets);
    graph.loaded_parents_ = parents;
    graph.loaded_parent_count_ = parent_count;
    return graph;
}

std::vector<ObjectId> AccelerationStructure::parents() const {
    std::vector<ObjectId> table;
    table.reserve(parent_count());
    for_each_parent([&](const ObjectId& id) { table.push_back(id); });
    return table;
}

SharedGraph make_shared_graph(AccelerationStructure graph) {
    return std::make_shared<LockedGraph>(std::move(graph));
}

// The result may point into an appended vector, which a later append can reallocate, so copy the
// node before giving up the lock.
const GraphNode* AccelerationStructure::find_node(const ObjectId& id) const {
    const std::size_t bucket = bucket_of(id);
    for (std::uint32_t i = loaded_offsets_[bucket]; i < loaded_offsets_[bucket + 1]; ++i)
        if (loaded_[i].id == id) return &loaded_[i];
    // The appended buckets are created by the first append; until then there is nothing to index.
    if (!appended_.empty())
        for (const GraphNode& node : appended_[bucket])
            if (node.id == id) return &node;
    return nullptr;
}

// Does not check whether `id` is already present; the caller must have looked it up under the same
// exclusive lock.
std::optional<GraphNode> AccelerationStructure::append(const ObjectId& id, std::int64_t time,
                                                       std::span<const ObjectId> parents) {
    // A node has 8 bits for its parent count and 32 for its start index. A commit that does not
    // fit is refused before anything changes.
    if (parents.size() > 255 || parent_count() + parents.size() > UINT32_MAX) return std::nullopt;
    // The start index is taken before the insert: with 10 parent ids stored, a commit with two
    // parents gets index 10 and fills places 10 and 11.
    GraphNode node{time, static_cast<std::uint32_t>(parent_count()), static_cast<std::uint8_t>(parents.size()), id};
    parents_.insert(parents_.end(), parents.begin(), parents.end());
    if (appended_.empty()) appended_.resize(kBucketCount);
    appended_[bucket_of(id)].push_back(node);
    ++node_count_;
    return node;
}

shared_contracts::Result<GraphNode> AccelerationStructure::get_or_load_node(LockedGraph& graph,
                                                                            git_repository* repository,
                                                                            const ObjectId& id) {
    {
        std::shared_lock lock(graph.mutex);
        if (const GraphNode* found = graph.graph.find_node(id)) return *found;
    }
    // Read the commit with no lock held.
    const git_oid raw = id.to_git_oid();
    git_commit* commit = nullptr;
    std::vector<ObjectId> parents;
    std::int64_t time = 0;
    if (const int rc = git_commit_lookup(&commit, repository, &raw); rc < 0) {
        // A commit libgit2 refuses to parse (an author without '>', no e-mail, ...) is read as git
        // reads it: only its parents and committer time matter here.
        const std::string why = shared_contracts::git_error_to_string(rc);
        auto lenient = history::read_lenient_commit(repository, id);
        if (!lenient || !lenient->header_read)
            return std::unexpected(BackendError::generic("Failed to find commit " + id.to_hex() + ": " + why));
        parents = std::move(lenient->parents);
        time = lenient->time;
    } else {
        const repository::CommitHandle owned(commit);
        const unsigned count = git_commit_parentcount(commit);
        parents.reserve(count);
        for (unsigned i = 0; i < count; ++i)
            parents.push_back(ObjectId::from_git_oid(*git_commit_parent_id(commit, i)));
        time = git_commit_time(commit);
    }

    std::unique_lock lock(graph.mutex);
    // Another thread may have appended this commit while no lock was held; without this second
    // lookup it would be stored twice.
    if (const GraphNode* found = graph.graph.find_node(id)) return *found;
    if (auto node = graph.graph.append(id, time, parents)) return *node;
    return std::unexpected(BackendError::generic("Failed to find commit " + id.to_hex() +
                                                 ": more parents than the commit graph can record"));
}

}  // namespace git_logic::graph_cache
