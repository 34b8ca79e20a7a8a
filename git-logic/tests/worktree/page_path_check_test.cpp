/*
 * Runs paths through find_path_rejection, which gives a reason or nothing, and check_page_path,
 * which gives a result carrying an error to display. The table holds both to the same verdict on
 * each path, so neither can accept what the other refuses. A second test looks at the error's
 * text.
 */
#include <gtest/gtest.h>

#include "git_logic/worktree/page_path_check.hpp"

using namespace git_logic::worktree;
using namespace std::string_view_literals;

TEST(PagePathCheck, TableOfPaths) {
    struct Case {
        // A view with its own length, so the row with the sv suffix keeps the bytes after its NUL;
        // a plain literal would end at "a".
        std::string_view path;
        std::optional<PathRejection> expected;
    };
    // Some rows fit two reasons and fix which one is reported: "//server/share" is Absolute and
    // "./" is CurrentSegment, though both also have an empty segment. The .git rows match a whole
    // component at any depth and in any case, so "x.git/y" passes. U+FFFD is refused although it
    // is valid UTF-8, as is the lone byte E9, which is not.
    for (const auto& c : std::initializer_list<Case>{
             {"src/main.cpp", std::nullopt},
             {"a", std::nullopt},
             {"dir\\..\\x", std::nullopt},      // backslash is a name byte, not a separator
             {"a..b/c", std::nullopt},           // ".." only matters as a whole component
             {"...", std::nullopt},
             {".gitignore", std::nullopt},
             {"sub/.github/workflow.yml", std::nullopt},
             {"x.git/y", std::nullopt},
             {"", PathRejection::Empty},
             {"a\0b"sv, PathRejection::ContainsNul},
             {"/etc/passwd", PathRejection::Absolute},
             {"//server/share", PathRejection::Absolute},
             {"..", PathRejection::ParentSegment},
             {"../outside", PathRejection::ParentSegment},
             {"a/../../b", PathRejection::ParentSegment},
             {"a/..", PathRejection::ParentSegment},
             {".", PathRejection::CurrentSegment},
             {"./", PathRejection::CurrentSegment},
             {"./a", PathRejection::CurrentSegment},
             {"a/.", PathRejection::CurrentSegment},
             {"a/./b", PathRejection::CurrentSegment},
             {"a//b", PathRejection::EmptySegment},
             {"a/", PathRejection::EmptySegment},
             {".hidden/.x", std::nullopt},
             {".git", PathRejection::GitDirectory},
             {".git/config", PathRejection::GitDirectory},
             {".GIT/hooks/pre-commit", PathRejection::GitDirectory},
             {"sub/.Git/HEAD", PathRejection::GitDirectory},
             {"sub/.git", PathRejection::GitDirectory},
             {"caf\xC3\xA9/\xE2\x82\xAC.txt", std::nullopt},
             {"caf\xEF\xBF\xBD.txt", PathRejection::Undecodable},
             {"caf\xE9.txt", PathRejection::Undecodable},
         }) {
        EXPECT_EQ(find_path_rejection(c.path), c.expected) << c.path;
        EXPECT_EQ(check_page_path(c.path).has_value(), !c.expected.has_value()) << c.path;
    }
}

TEST(PagePathCheck, ErrorNamesThePathAndReason) {
    const auto result = check_page_path("../x");
    ASSERT_FALSE(result);
    const auto text = result.error().display();
    // The path is expected in quotes within the message.
    EXPECT_NE(text.find("Invalid path '../x'"), std::string::npos) << text;
    EXPECT_NE(text.find(".."), std::string::npos) << text;
}
