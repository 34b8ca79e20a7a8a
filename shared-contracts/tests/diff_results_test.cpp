// The 25-byte diff line record and the JSON of DiffResponse.
#include <gtest/gtest.h>

#include "shared_contracts/diff_results.hpp"
#include "shared_contracts/json_writer.hpp"

using namespace shared_contracts;

// The first integer, 258, is 0x102, so its bytes 02 01 00 00 pin both the little-endian order and
// the four-byte width. Five such integers, one type byte and two 2-byte integers add up to 25.
// write_to and to_bytes are held to the same bytes, and from_bytes has to reverse them.
TEST(LineMeta, WireFormMatchesTheReferenceVector) {
    LineMeta m{258, 3, 7, 0, 5, LineType::Addition, 1, 2};
    const std::vector<std::uint8_t> expected = {0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
                                                0x00, 0x00, 0x01, 0x01, 0x00, 0x02, 0x00};
    std::vector<std::uint8_t> buf;
    m.write_to(buf);
    EXPECT_EQ(buf, expected);
    auto arr = m.to_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(arr.begin(), arr.end()), expected);
    EXPECT_EQ(LineMeta::from_bytes(arr), m);
}

// Records carry no separator or length, so record i starts at byte i * 25 and a change of width in
// one field would shift the records after it. The last record sets high bits and uses differing
// bytes, so a field that was truncated or read back in the wrong order would not compare equal.
TEST(LineMeta, RecordsFollowOneAnotherAndUseEveryByte) {
    const LineMeta records[] = {
        {0, 12, 0, 0, 0, LineType::HunkHeader, 0, 0},
        {12, 0, 1, 1, 1, LineType::Context, 0, 0},
        {12, 4, 2, 2, 0, LineType::Deletion, 0, 0},
        {0xA1B2C3D4, 0xFFFFFFFF, 0x01020304, 0x7F000001, 0x80000000, LineType::Addition, 0xFEDC, 0x1234},
    };
    std::string buf;
    for (const auto& r : records) r.write_to(buf);
    ASSERT_EQ(buf.size(), 4 * LineMeta::kWireSize);
    for (std::size_t i = 0; i < 4; ++i) {
        std::array<std::uint8_t, LineMeta::kWireSize> bytes{};
        // The literal 25 here and the offset 75 below repeat kWireSize, so a change of the record
        // width has to reach them too.
        for (std::size_t k = 0; k < LineMeta::kWireSize; ++k) bytes[k] = static_cast<std::uint8_t>(buf[i * 25 + k]);
        EXPECT_EQ(LineMeta::from_bytes(bytes), records[i]) << i;
    }
    // Byte order of the last record, field by field.
    const auto* last = reinterpret_cast<const unsigned char*>(buf.data()) + 75;
    // The integers start at 0, 4, 8, 12 and 16, the type sits at 20 and the two short ones at 21
    // and 23. 0xA1B2C3D4 is stored as D4 C3 B2 A1, so byte 0 is 0xD4 and byte 3 is 0xA1.
    EXPECT_EQ(last[0], 0xD4);
    EXPECT_EQ(last[3], 0xA1);
    EXPECT_EQ(last[16], 0x00);
    EXPECT_EQ(last[19], 0x80);
    EXPECT_EQ(last[20], 1);
    EXPECT_EQ(last[21], 0xDC);
    EXPECT_EQ(last[22], 0xFE);
    EXPECT_EQ(last[23], 0x34);
    EXPECT_EQ(last[24], 0x12);
}

TEST(DiffResponseJson, WrittenFormsTable) {
    TextDiffMetadata meta{42, 5, {{1, 2}, {7, 1}}, 2, 1};
    // Has to be kept in step with meta above: the pair {7, 1} becomes start_canonical_index 7 and
    // length 1.
    const std::string kMeta =
        R"({"total_text_bytes":42,"total_lines":5,"sorted_change_blocks":[{"start_canonical_index":1,"length":2},{"start_canonical_index":7,"length":1}],"total_additions":2,"total_deletions":1})";
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    // An absent optional is written as null and its key stays in the object. The text is compared
    // whole, so key order counts as well.
    const Case cases[] = {
        {"small text", to_json(DiffResponse{diff_response::Text{meta, "AAAA", std::nullopt}}),
         R"({"type":"Text","metadata":)" + kMeta + R"(,"preview_data":"AAAA","resource_url":null})"},
        {"large conflicted text", to_json(DiffResponse{diff_response::TextConflict{meta, "AA==", "diff://localhost/x"}}),
         R"({"type":"TextConflict","metadata":)" + kMeta + R"(,"preview_data":"AA==","resource_url":"diff://localhost/x"})"},
        {"no changes", to_json(TextDiffMetadata{0, 0, {}, 0, 0}),
         R"({"total_text_bytes":0,"total_lines":0,"sorted_change_blocks":[],"total_additions":0,"total_deletions":0})"},
        {"binary", to_json(DiffResponse{diff_response::Binary{}}), R"({"type":"Binary"})"},
        {"binary conflict", to_json(DiffResponse{diff_response::BinaryConflict{}}), R"({"type":"BinaryConflict"})"},
        {"lfs one side", to_json(DiffResponse{diff_response::LfsPointer{std::nullopt, "abc"}}),
         R"({"type":"LfsPointer","before_oid":null,"after_oid":"abc"})"},
        {"submodule", to_json(DiffResponse{diff_response::Submodule{"a", std::nullopt, true, false, std::nullopt}}),
         R"({"type":"Submodule","before_oid":"a","after_oid":null,"is_initialized":true,"has_dirty_workdir":false,"url":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}
