// UTF-8 repair of library messages and the quoted debug form of texts.
#include <gtest/gtest.h>

#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/utf8.hpp"

using namespace shared_contracts;

// Bytes that begin a valid sequence but are cut short give one replacement together, as E2 82
// does. Where the second byte can't follow the lead, each byte counts alone, so ED A0 80 gives
// three.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
        bool valid;
    } cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"a\xFF" "b", "a" + R + "b", false},
        {"\xE2\x82", R, false},                      // truncated three-byte sequence
        {"\xE2\x82" "x", R + "x", false},
        {"\xED\xA0\x80", R + R + R, false},          // surrogate: lead then two stray bytes
        {"\xC0\xAF", R + R, false},                  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
        {"\x80", R, false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        // The JSON writer never copies bytes it has not checked: what it writes for a text
        // (value or key) is the same repair.
        EXPECT_EQ(to_json(c.in), "\"" + c.out + "\"") << c.in;
        std::string object;
        JsonWriter w(object);
        w.begin_object();
        w.key(c.in);
        // C3 needs a continuation byte, so ending the text here yields one replacement after the
        // x.
        w.string("x\xC3");
        w.end_object();
        EXPECT_EQ(object, "{\"" + c.out + "\":\"x" + R + "\"}") << c.in;
    }
}

TEST(QuoteDebug, EscapesTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xC2\x85", "\"\\u{85}\""},
        {"'single'", "\"'single'\""},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},
        {"\xE2\x80\x8B", "\"\\u{200b}\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_debug(c.in), c.out) << c.in;
}

// Empty containers stay closed on one line even in the pretty style; filled ones indent by two
// spaces per level.
TEST(JsonWriter, PrettyNestingOfEmptyAndFilledContainers) {
    std::string out;
    JsonWriter w(out, JsonStyle::Pretty);
    w.begin_array();
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.begin_object();
    w.key("k");
    w.begin_array();
    w.number(std::int64_t{-3});
    w.null();
    w.end_array();
    w.end_object();
    w.end_array();
    EXPECT_EQ(out, "[\n  [],\n  {},\n  {\n    \"k\": [\n      -3,\n      null\n    ]\n  }\n]");

    std::string compact;
    JsonWriter c(compact);
    c.begin_object();
    c.key("a");
    // Raw text goes in unquoted and unescaped, yet counts as the value of its key, so a comma
    // precedes "b".
    c.raw_value(R"({"x":1})");
    c.key("b");
    c.begin_array();
    c.end_array();
    c.end_object();
    EXPECT_EQ(compact, R"({"a":{"x":1},"b":[]})");
}
