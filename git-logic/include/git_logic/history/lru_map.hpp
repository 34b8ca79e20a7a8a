#pragma once
// A bounded map that keeps its entries in recency order and evicts the least recently used.
//
// Laid out for a cache that is looked up and filled on every row of a scroll: the entries sit in
// one array (linked in recency order by their positions), found through an open-addressing table
// of 8-byte slots that hold an entry's position and 32 bits of its hash. A lookup reads slots
// that lie side by side and touches an entry only where those 32 bits match; a full map reuses
// the evicted entry in place and allocates nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace git_logic::history {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruMap {
public:
    explicit LruMap(std::size_t capacity)
        : capacity_(std::min<std::size_t>(capacity, std::numeric_limits<std::uint32_t>::max() / 4)) {}

    // The value, made the most recently used; nullptr when absent.
    Value* get(const Key& key) {
        const std::uint32_t at = find(key, fold(Hash{}(key)));
        if (at == kNone) return nullptr;
        promote(at);
        return &nodes_[at].value;
    }

    // Inserts or replaces; the entry becomes the most recent. A new key on a full map first
    // evicts the least recently used entry.
    void put(const Key& key, Value value) {
        const std::uint32_t hash = fold(Hash{}(key));
        if (const std::uint32_t at = find(key, hash); at != kNone) {
            nodes_[at].value = std::move(value);
            promote(at);
            return;
        }
        if (capacity_ == 0) return;
        if (nodes_.size() >= capacity_) {
            // The least recently used entry carries the new one. The key is copied before anything
            // changes, so that a copy that throws leaves the map as it was.
            Key copy(key);
            const std::uint32_t at = tail_;
            unslot(at);
            Node& node = nodes_[at];
            node.key = std::move(copy);
            node.value = std::move(value);
            node.hash = hash;
            link_front(at);
            slot(at);
            return;
        }
        if (4 * (nodes_.size() + 1) > 3 * slots_.size()) grow();
        nodes_.push_back(Node{key, std::move(value), hash, kNone, kNone});
        const auto at = static_cast<std::uint32_t>(nodes_.size() - 1);
        link_front(at);
        slot(at);
    }

    bool contains(const Key& key) const { return find(key, fold(Hash{}(key))) != kNone; }
    std::size_t size() const { return nodes_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return nodes_.empty(); }

    // Keys from most to least recently used (for tests and diagnostics).
    template <class F>
    void for_each_recent_first(F&& visit) const {
        for (std::uint32_t at = head_; at != kNone; at = nodes_[at].next) visit(nodes_[at].key, nodes_[at].value);
    }

private:
    static_assert(std::is_nothrow_move_assignable_v<Key> && std::is_nothrow_move_assignable_v<Value>);
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    struct Node {
        Key key;
        Value value;
        std::uint32_t hash;
        std::uint32_t prev, next;  // towards the most and the least recently used
    };
    // An empty slot is all zero: an entry's position is kept plus one.
    struct Slot {
        std::uint32_t node_plus_one = 0;
        std::uint32_t hash = 0;
    };

    // 32 bits of the hash, mixed: the keys' own hash may be the identity (integers) or the
    // leading bytes of an id, and the table's position takes the top bits of the product.
    static std::uint32_t fold(std::size_t h) {
        const std::uint64_t mixed = static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::uint32_t>(mixed >> 32) ^ static_cast<std::uint32_t>(mixed);
    }
    std::size_t home(std::uint32_t hash) const { return (std::uint64_t{hash} * 0x9E3779B1U >> 32) & mask(); }
    std::size_t mask() const { return slots_.size() - 1; }

    std::uint32_t find(const Key& key, std::uint32_t hash) const {
        if (slots_.empty()) return kNone;
        for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
            const Slot s = slots_[i];
            if (s.node_plus_one == 0) return kNone;
            if (s.hash == hash && nodes_[s.node_plus_one - 1].key == key) return s.node_plus_one - 1;
        }
    }

    void slot(std::uint32_t at) {
        std::size_t i = home(nodes_[at].hash);
        while (slots_[i].node_plus_one != 0) i = (i + 1) & mask();
        slots_[i] = Slot{at + 1, nodes_[at].hash};
    }

    // Takes the entry at `at` out of the table (linear probing: the entries after the hole that
    // may sit there move back into it) and out of the recency list.
    void unslot(std::uint32_t at) {
        std::size_t hole = home(nodes_[at].hash);
        while (slots_[hole].node_plus_one != at + 1) hole = (hole + 1) & mask();
        for (std::size_t j = (hole + 1) & mask(); slots_[j].node_plus_one != 0; j = (j + 1) & mask()) {
            const std::size_t wanted = home(slots_[j].hash);
            // Moves back unless its home lies cyclically after the hole, up to j.
            if (((j - wanted) & mask()) >= ((j - hole) & mask())) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        detach(at);
    }

    void grow() {
        std::vector<Slot> bigger(std::max<std::size_t>(16, slots_.size() * 2));
        slots_.swap(bigger);
        for (std::uint32_t at = 0; at < nodes_.size(); ++at) slot(at);
    }

    void detach(std::uint32_t at) {
        Node& node = nodes_[at];
        (node.prev == kNone ? head_ : nodes_[node.prev].next) = node.next;
        (node.next == kNone ? tail_ : nodes_[node.next].prev) = node.prev;
        node.prev = node.next = kNone;
    }
    void link_front(std::uint32_t at) {
        Node& node = nodes_[at];
        node.prev = kNone;
        node.next = head_;
        (head_ == kNone ? tail_ : nodes_[head_].prev) = at;
        head_ = at;
    }
    void promote(std::uint32_t at) {
        if (head_ == at) return;
        detach(at);
        link_front(at);
    }

    std::size_t capacity_;
    std::vector<Node> nodes_;  // at most capacity_, filled once and then reused
    std::vector<Slot> slots_;  // a power of two of them, at most three quarters used
    std::uint32_t head_ = kNone;
    std::uint32_t tail_ = kNone;
};

}  // namespace git_logic::history
