#pragma once
// One commit of the in-memory commit graph: committer time and a slice of the parent table.
#include <cstdint>

#include "shared_contracts/object_id.hpp"

namespace git_logic::graph_cache {

struct GraphNode {
    std::int64_t time = 0;                // committer time, seconds since the epoch (offset dropped)
    std::uint32_t first_parent_index = 0; // index of the first parent id in the parent table
    std::uint8_t parent_count = 0;        // parents stored from first_parent_index on
    shared_contracts::ObjectId id;

    friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

}  // namespace git_logic::graph_cache
