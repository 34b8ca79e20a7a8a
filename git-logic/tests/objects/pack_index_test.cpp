#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../src/objects/pack_index.hpp"
#include "pack_builder.hpp"
#include "test_support/temp_repo.hpp"

using git_logic::objects::PackIndex;

namespace {

git_oid random_id(std::mt19937& random) {
    git_oid id{};
    for (auto& byte : id.id) byte = static_cast<unsigned char>(random());
    return id;
}

// Every position_of answer, for ids the index holds and ids it does not.
std::vector<std::optional<std::uint32_t>> answers(const PackIndex& index, const std::vector<git_oid>& asked) {
    std::vector<std::optional<std::uint32_t>> out;
    for (const git_oid& id : asked) out.push_back(index.position_of(id));
    return out;
}

// The table of the ids' first two bytes changes no answer: ids crowded under a few two-byte
// values and spread over all of them, at the first and last values (0000, ffff), ids that
// differ only past their first eight bytes, and ids the index does not hold beside each of them.
TEST(PackIndexTwoBytes, SearchesFindWhatTheyFoundBefore) {
    std::mt19937 random(11);
    std::vector<git_oid> held;
    for (int i = 0; i < 3000; ++i) held.push_back(random_id(random));
    for (const unsigned lead : {0x0000u, 0x0001u, 0x7f7fu, 0xfffeu, 0xffffu})
        for (int i = 0; i < 40; ++i) {
            git_oid id = random_id(random);
            id.id[0] = static_cast<unsigned char>(lead >> 8);
            id.id[1] = static_cast<unsigned char>(lead);
            held.push_back(id);
            id.id[19] ^= 1;  // the same first eight bytes
            held.push_back(id);
        }
    std::vector<pack_builder::Entry> entries;
    for (std::size_t i = 0; i < held.size(); ++i) entries.push_back(pack_builder::blob(held[i], "blob " + std::to_string(i)));
    const pack_builder::Pack pack = pack_builder::build(entries);

    std::vector<git_oid> asked = held;
    for (const git_oid& id : held) {
        git_oid near = id;
        near.id[7] ^= 0x10;
        asked.push_back(near);
        near = id;
        near.id[19] ^= 0x80;
        asked.push_back(near);
    }
    for (int i = 0; i < 2000; ++i) asked.push_back(random_id(random));

    const test_support::TempDir dir("stravel-pack-index");
    const auto path = dir.path() / "pack-test.idx";
    pack_builder::write_file(path, pack.index);
    auto index = PackIndex::open(path.string());
    ASSERT_TRUE(index.has_value()) << index.error().why;
    const auto before = answers(*index, asked);
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(before[i].has_value()) << i;
        EXPECT_EQ(index->offset_at(*before[i]).value(), pack.offsets[i]);
    }
    index->index_by_two_bytes();
    index->index_by_two_bytes();  // made once
    EXPECT_EQ(answers(*index, asked), before);
    PackIndex moved = std::move(*index);  // the table goes with the index
    EXPECT_EQ(answers(moved, asked), before);
}

// An index whose ids are out of order gets no table: its searches stay what they were.
TEST(PackIndexTwoBytes, IdsOutOfOrderKeepTheFanOutSearch) {
    std::mt19937 random(5);
    std::vector<pack_builder::Entry> entries;
    std::vector<git_oid> asked;
    for (int i = 0; i < 600; ++i) {
        git_oid id = random_id(random);
        id.id[0] = static_cast<unsigned char>(i % 3);  // three crowded fan-out ranges
        entries.push_back(pack_builder::blob(id, "b" + std::to_string(i)));
        asked.push_back(id);
    }
    pack_builder::Pack pack = pack_builder::build(entries);
    // Two ids of the first range change places.
    constexpr std::size_t kIdsAt = 8 + 256 * 4;
    std::string first = pack.index.substr(kIdsAt + 20 * 10, 20);
    pack.index.replace(kIdsAt + 20 * 10, 20, pack.index.substr(kIdsAt + 20 * 150, 20));
    pack.index.replace(kIdsAt + 20 * 150, 20, first);
    const test_support::TempDir dir("stravel-pack-index");
    const auto path = dir.path() / "pack-test.idx";
    pack_builder::write_file(path, pack.index);
    auto index = PackIndex::open(path.string());
    ASSERT_TRUE(index.has_value()) << index.error().why;
    const auto before = answers(*index, asked);
    index->index_by_two_bytes();
    EXPECT_EQ(answers(*index, asked), before);
}

}  // namespace
