#pragma once
// A bounded map that keeps its entries in recency order and evicts the least recently used.
#include <cstddef>
#include <iterator>
#include <list>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace git_logic::history {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

    // The value, made the most recently used; nullptr when absent.
    Value* get(const Key& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->second;
    }

    // Inserts or replaces; the entry becomes the most recent. A new key on a full map first
    // evicts the least recently used entry.
    void put(const Key& key, Value value) {
        if (const auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            order_.splice(order_.begin(), order_, found->second);
            return;
        }
        if (capacity_ == 0) return;
        if constexpr (std::is_nothrow_copy_assignable_v<Key> && std::is_nothrow_move_assignable_v<Value>) {
            if (index_.size() >= capacity_) {
                // The evicted entry's list node and index node carry the new one: a full map (a
                // long scroll keeps it full) allocates nothing for a put.
                auto node = index_.extract(order_.back().first);
                order_.splice(order_.begin(), order_, std::prev(order_.end()));
                order_.front().first = key;
                order_.front().second = std::move(value);
                node.key() = key;
                node.mapped() = order_.begin();
                index_.insert(std::move(node));
                return;
            }
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    bool contains(const Key& key) const { return index_.contains(key); }
    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return index_.empty(); }

    // Keys from most to least recently used (for tests and diagnostics).
    template <class F>
    void for_each_recent_first(F&& visit) const {
        for (const auto& [key, value] : order_) visit(key, value);
    }

private:
    using Entry = std::pair<Key, Value>;
    std::size_t capacity_;
    std::list<Entry> order_;
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace git_logic::history
