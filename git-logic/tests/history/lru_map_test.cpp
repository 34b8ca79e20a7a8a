#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "git_logic/history/lru_map.hpp"

using git_logic::history::LruMap;

namespace {

// The plain form of the same rules: a list in recency order, searched from the front.
template <class Key, class Value>
struct ModelLru {
    std::size_t capacity;
    std::list<std::pair<Key, Value>> order;

    Value* get(const Key& key) {
        for (auto it = order.begin(); it != order.end(); ++it)
            if (it->first == key) {
                order.splice(order.begin(), order, it);
                return &order.front().second;
            }
        return nullptr;
    }
    void put(const Key& key, Value value) {
        if (Value* found = get(key)) {
            *found = std::move(value);
            return;
        }
        if (capacity == 0) return;
        if (order.size() >= capacity) order.pop_back();
        order.emplace_front(key, std::move(value));
    }
};

template <class Key, class Value>
std::vector<std::pair<Key, Value>> recent_first(const LruMap<Key, Value>& map) {
    std::vector<std::pair<Key, Value>> out;
    map.for_each_recent_first([&](const Key& key, const Value& value) { out.emplace_back(key, value); });
    return out;
}

// Random gets and puts over a small key space, so that hits, replacements, evictions and the
// table's removals (keys that collide and wrap around the table's end) all come often; after
// every step the map's answer, size and whole recency order are the model's.
TEST(LruMap, FollowsThePlainModel) {
    struct Case {
        std::size_t capacity;
        int keys;
    };
    for (const Case c : {Case{1, 3}, Case{2, 5}, Case{7, 20}, Case{12, 13}, Case{100, 400}, Case{5000, 9000}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", keys " << c.keys);
        LruMap<int, int> map(c.capacity);
        ModelLru<int, int> model{c.capacity, {}};
        std::mt19937 random(static_cast<unsigned>(c.capacity * 31 + c.keys));
        std::uniform_int_distribution<int> key(0, c.keys - 1);
        const int steps = c.capacity >= 5000 ? 60000 : 4000;
        for (int step = 0; step < steps; ++step) {
            const int k = key(random);
            if (random() % 3 == 0) {
                int* ours = map.get(k);
                int* theirs = model.get(k);
                ASSERT_EQ(ours == nullptr, theirs == nullptr) << "step " << step << " key " << k;
                if (ours) ASSERT_EQ(*ours, *theirs);
            } else {
                map.put(k, step);
                model.put(k, step);
            }
            ASSERT_EQ(map.size(), model.order.size());
            if (c.capacity < 5000 || step % 997 == 0) {
                const std::vector<std::pair<int, int>> expected(model.order.begin(), model.order.end());
                ASSERT_EQ(recent_first(map), expected) << "step " << step;
            }
        }
        for (int k = 0; k < c.keys; ++k) {
            const bool held = model.get(k) != nullptr;
            ASSERT_EQ(map.contains(k), held) << "key " << k;
        }
    }
}

TEST(LruMap, StringKeysAndValuesThatOwnMemory) {
    LruMap<std::string, std::string> map(3);
    for (const char* key : {"alpha", "beta", "gamma", "a key long enough to live on the heap"}) map.put(key, std::string(key) + "!");
    EXPECT_EQ(map.get("alpha"), nullptr);  // evicted first
    ASSERT_NE(map.get("beta"), nullptr);
    EXPECT_EQ(*map.get("beta"), "beta!");
    map.put("delta", "d");  // evicts gamma, not beta (just used)
    EXPECT_FALSE(map.contains("gamma"));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"delta", "d"}, {"beta", "beta!"}, {"a key long enough to live on the heap", "a key long enough to live on the heap!"}};
    EXPECT_EQ(recent_first(map), expected);
}

}  // namespace
