/*
 * Checks a store that gives each inserted payload an id, keeps the fifteen most recently used and
 * returns null for an evicted id, while a payload already fetched stays readable through its
 * pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state_management/blob_store.hpp"

using app::state_management::BlobStore;

TEST(BlobStore, KeepsFifteenAndEvictsTheLeastRecentlyUsed) {
    BlobStore store;
    std::vector<std::string> ids;
    for (char c = 'A'; c <= 'O'; ++c) ids.push_back(store.insert(std::string(1, c)));
    for (const auto& id : ids) {
        EXPECT_EQ(id.size(), 21u);
        ASSERT_NE(store.get(id), nullptr);
    }
    // After those gets the order of use is A..O again; touching A makes B the oldest.
    auto a = store.get(ids[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, "A");
    // A miss changes nothing.
    EXPECT_EQ(store.get("no-such-blob-id-00000"), nullptr);
    // The sixteenth payload pushes out exactly one, B; the checks below find all the others.
    const std::string p = store.insert("P");
    EXPECT_EQ(store.get(ids[1]), nullptr);
    EXPECT_NE(store.get(ids[0]), nullptr);
    EXPECT_NE(store.get(p), nullptr);
    for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_NE(store.get(ids[i]), nullptr) << i;
}

TEST(BlobStore, AFetchedPayloadOutlivesItsEviction) {
    BlobStore store;
    const std::string big(1 << 20, 'x');
    const std::string id = store.insert(big);
    auto held = store.get(id);
    // Twenty inserts are more than the fifteen kept, so the big payload is evicted while held
    // still refers to it.
    for (int i = 0; i < 20; ++i) store.insert("filler");
    EXPECT_EQ(store.get(id), nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, big);
}
