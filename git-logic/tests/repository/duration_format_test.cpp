/*
 * Checks two renderings of the same nanosecond count against a table: a debug form with a fitting
 * unit, and milliseconds with two decimals.
 */
#include <gtest/gtest.h>

#include "git_logic/repository/duration_format.hpp"

using namespace git_logic::repository;
using std::chrono::nanoseconds;

TEST(DurationFormat, DebugFormAndMilliseconds) {
    struct Case {
        long long ns;
        const char* debug;
        const char* millis;
    };
    // The debug form keeps every significant digit and stops at seconds, so a minute is 60s; the
    // other rounds, so 12.345678 ms gives 12.35. The bytes C2 B5 are the UTF-8 micro sign.
    for (const auto& c : std::initializer_list<Case>{
             {0, "0ns", "0.00"},
             {999, "999ns", "0.00"},
             {1'000, "1\xC2\xB5s", "0.00"},
             {850'000, "850\xC2\xB5s", "0.85"},
             {1'500, "1.5\xC2\xB5s", "0.00"},
             {12'345'000, "12.345ms", "12.35"},
             {12'345'678, "12.345678ms", "12.35"},
             {1'000'000, "1ms", "1.00"},
             {1'500'000'000, "1.5s", "1500.00"},
             {2'000'000'001, "2.000000001s", "2000.00"},
             {60'000'000'000, "60s", "60000.00"},
         }) {
        EXPECT_EQ(format_duration_debug(nanoseconds(c.ns)), c.debug) << c.ns;
        EXPECT_EQ(format_millis(nanoseconds(c.ns)), c.millis) << c.ns;
    }
}
