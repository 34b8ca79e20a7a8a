#include "git_logic/graph_cache/ahead_behind.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <vector>

#include "git_logic/graph_cache/graph_cache_log.hpp"
#include "git_logic/repository/duration_format.hpp"

namespace git_logic::graph_cache {

using shared_contracts::ObjectId;

namespace {

constexpr std::uint8_t kLeft = 1;
constexpr std::uint8_t kRight = 2;
constexpr std::uint8_t kBoth = kLeft | kRight;
// Shared commits expanded after the last one-sided commit left the queue, as a margin against
// commits dated older than their parents below the fork point.
constexpr int kSlop = 5;

// What the walk keeps of a commit; its id lives in `ids_` at the same index. Kept small: a
// walk over thousands of commits otherwise spends its time faulting in fresh memory.
struct Painted {
    std::int64_t time;
    std::uint32_t first_parent_index;
    std::uint8_t parent_count;
    std::uint8_t flags;
    bool queued;
};

struct QueueEntry {
    std::int64_t time;
    std::uint32_t index;
    bool operator<(const QueueEntry& other) const { return time < other.time; }
};

// Commit id -> index into the walk's tables: open addressing over indices + 1 (0 is empty).
// Ids are uniformly distributed, so their leading bytes are the hash.
class PaintIndex {
public:
    PaintIndex() : slots_(kInitialSlots, 0) {}

    // The slot holding `id`, or the empty slot where it would go.
    std::uint32_t* find(const ObjectId& id, const std::vector<ObjectId>& ids) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<ObjectId>{}(id) & mask;; i = (i + 1) & mask) {
            std::uint32_t& slot = slots_[i];
            if (slot == 0 || ids[slot - 1] == id) return &slot;
        }
    }
    // Called after an empty slot was filled; keeps the table at most half full.
    void grew(std::size_t count, const std::vector<ObjectId>& ids) {
        if (count * 2 <= slots_.size()) return;
        std::vector<std::uint32_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const std::uint32_t entry : old) {
            if (entry == 0) continue;
            std::size_t i = std::hash<ObjectId>{}(ids[entry - 1]) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = entry;
        }
    }

private:
    static constexpr std::size_t kInitialSlots = 4096;
    std::vector<std::uint32_t> slots_;
};

class PaintWalk {
public:
    PaintWalk(LockedGraph& graph, git_repository* repository) : graph_(graph), repository_(repository) {
        painted_.reserve(1024);
        ids_.reserve(1024);
    }

    // Adds `flags` to the commit; a commit that gains a side goes (back) on the queue.
    shared_contracts::Result<void> paint(const ObjectId& id, std::uint8_t flags) {
        std::uint32_t* slot = index_.find(id, ids_);
        std::uint32_t index = *slot - 1;
        if (*slot == 0) {
            auto loaded = AccelerationStructure::get_or_load_node(graph_, repository_, id);
            if (!loaded) return std::unexpected(loaded.error());
            const GraphNode& node = *loaded;
            index = static_cast<std::uint32_t>(painted_.size());
            painted_.push_back(Painted{node.time, node.first_parent_index, node.parent_count, 0, false});
            ids_.push_back(id);
            *slot = index + 1;
            index_.grew(painted_.size(), ids_);
        }
        Painted& p = painted_[index];
        const std::uint8_t merged = p.flags | flags;
        if (merged == p.flags) return {};
        if (p.queued) {
            if (p.flags != kBoth && merged == kBoth) --one_sided_queued_;
            p.flags = merged;
            return {};
        }
        p.flags = merged;
        p.queued = true;
        if (merged != kBoth) ++one_sided_queued_;
        queue_.push(QueueEntry{p.time, index});
        return {};
    }

    shared_contracts::Result<void> run() {
        std::int64_t oldest_one_sided = std::numeric_limits<std::int64_t>::max();
        int slop = kSlop;
        std::vector<ObjectId> parents;
        while (!queue_.empty()) {
            if (one_sided_queued_ == 0) {
                // Only shared commits remain. Keep expanding while one of them could still be a
                // descendant of a commit counted as one-sided (dated at or after it), then a few more.
                if (queue_.top().time < oldest_one_sided && slop-- <= 0) break;
            }
            const QueueEntry top = queue_.top();
            queue_.pop();
            Painted& p = painted_[top.index];
            p.queued = false;
            const std::uint8_t flags = p.flags;
            if (flags != kBoth) {
                --one_sided_queued_;
                oldest_one_sided = std::min(oldest_one_sided, p.time);
            }
            {
                std::shared_lock lock(graph_.mutex);
                const auto slice = graph_.graph.parents_of(p.first_parent_index, p.parent_count);
                parents.assign(slice.begin(), slice.end());
            }
            for (const ObjectId& parent : parents)
                if (auto painted = paint(parent, flags); !painted) return painted;
        }
        return {};
    }

    AheadBehind counts() const {
        AheadBehind result;
        for (const Painted& p : painted_) {
            if (p.flags == kLeft) ++result.ahead;
            else if (p.flags == kRight) ++result.behind;
        }
        return result;
    }

    std::size_t visited() const { return painted_.size(); }

private:
    LockedGraph& graph_;
    git_repository* repository_;
    PaintIndex index_;
    std::vector<Painted> painted_;
    std::vector<ObjectId> ids_;
    std::priority_queue<QueueEntry> queue_;
    std::size_t one_sided_queued_ = 0;
};

}  // namespace

shared_contracts::Result<AheadBehind> graph_ahead_behind(LockedGraph& graph, git_repository* repository,
                                                         const ObjectId& local, const ObjectId& upstream) {
    const auto start = std::chrono::steady_clock::now();
    PaintWalk walk(graph, repository);
    if (auto r = walk.paint(local, kLeft); !r) return std::unexpected(r.error());
    if (auto r = walk.paint(upstream, kRight); !r) return std::unexpected(r.error());
    if (auto r = walk.run(); !r) return std::unexpected(r.error());
    const AheadBehind result = walk.counts();
    acceleration_logger().debug("[Performance] CACHED graph_ahead_behind: ahead={}, behind={}, walked={}, time={}",
                                result.ahead, result.behind, walk.visited(),
                                repository::format_duration_debug(std::chrono::steady_clock::now() - start));
    return result;
}

}  // namespace git_logic::graph_cache
