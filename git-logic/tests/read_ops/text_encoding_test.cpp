/*
 * Runs one table of byte strings through both the UTF-8 check and the lossy conversion, then tries
 * the optional-returning variant on null, valid and invalid input.
 */
#include <gtest/gtest.h>

#include "git_logic/read_ops/text_encoding.hpp"

using namespace git_logic::read_ops;

TEST(TextEncoding, ValidityAndLossyConversion) {
    struct Case {
        std::string_view bytes;
        bool valid;
        // Each EF BF BD (U+FFFD) replaces one maximal invalid subpart: E2 82 could begin a
        // character, so it gives one, but A0 cannot follow ED, so ED A0 80 gives three.
        std::string_view lossy;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"plain", true, "plain"},
             {"", true, ""},
             {"caf\xC3\xA9", true, "caf\xC3\xA9"},
             {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
             {"caf\xE9", false, "caf\xEF\xBF\xBD"},                        // latin1 e-acute
             {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
             {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
             {"\xE2\x82", false, "\xEF\xBF\xBD"},                          // truncated: one maximal subpart
             {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
             {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
         }) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy);
    }
    EXPECT_EQ(utf8_or_none(nullptr), std::nullopt);
    EXPECT_EQ(utf8_or_none("ok"), "ok");
    // Invalid bytes give the same nullopt as a null pointer, not a replacement character.
    EXPECT_EQ(utf8_or_none("\xFF"), std::nullopt);
}
