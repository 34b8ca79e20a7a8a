// git's wildmatch against a few of the cases of git's own t3070.
#include <gtest/gtest.h>

#include <vector>

#include "git_logic/rules/wildmatch.hpp"

namespace {

TEST(Wildmatch, GitsOwnCases) {
    // A few of the cases of git's t3070, pathname mode unless marked.
    struct Case {
        const char* pattern;
        const char* text;
        bool pathname;
        bool match;
    };
    // Broken patterns belong here as well: the unknown class "[[:alph:]]" and the unclosed "[a-"
    // must answer no match. "a**b" shows that a double star which does not fill a whole path
    // component crosses no slash.
    const std::vector<Case> cases = {
        {"foo/*", "foo/bar/baz", true, false},      {"foo/*", "foo/bar/baz", false, true},
        {"foo/**", "foo/bar/baz", true, true},      {"**/foo", "foo", true, true},
        {"**/foo", "x/y/foo", true, true},          {"*/foo", "x/y/foo", true, false},
        {"a/**/b", "a/b", true, true},              {"a/**/b", "a/x/y/b", true, true},
        {"a**b", "a/x/b", true, false},             {"a**b", "axb", true, true},
        {"[!]-]", "]", false, false},               {"[!]-]", "a", false, true},
        {"[\\-^]", "^", false, true},               {"[[:alpha:]]", "a", false, true},
        {"[[:alph:]]", "a", false, false},          {"[a-", "a", false, false},
        {"\\*", "*", false, true},                  {"\\*", "x", false, false},
        {"*.c", "dir/x.c", true, false},            {"**/*.c", "dir/x.c", true, true},
        {"foo?bar", "foo/bar", true, false},        {"foo[/]bar", "foo/bar", true, false},
        {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(git_logic::rules::wildmatch(c.pattern, c.text, c.pathname, false), c.match) << c.pattern << " vs " << c.text;
    // The last argument folds case, which the table leaves off: "*.TXT" matches "a.txt" with it
    // and fails without it.
    EXPECT_TRUE(git_logic::rules::wildmatch("*.TXT", "a.txt", false, true));
    EXPECT_FALSE(git_logic::rules::wildmatch("*.TXT", "a.txt", false, false));
}

}  // namespace
