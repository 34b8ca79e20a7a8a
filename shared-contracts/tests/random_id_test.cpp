/*
 * Draws a thousand ids from random_id and checks that each has 21 characters, all from an alphabet
 * of 64 different ones, and that none repeats.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared_contracts/random_id.hpp"

using namespace shared_contracts;

TEST(RandomId, TwentyOneUrlSafeCharactersAndDistinct) {
    EXPECT_EQ(kUrlSafeAlphabet.size(), 64u);
    std::set<char> alphabet(kUrlSafeAlphabet.begin(), kUrlSafeAlphabet.end());
    EXPECT_EQ(alphabet.size(), 64u);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = random_id();
        ASSERT_EQ(id.size(), 21u);
        for (char c : id) ASSERT_TRUE(alphabet.count(c)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
