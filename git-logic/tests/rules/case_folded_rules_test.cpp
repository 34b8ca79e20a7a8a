// With core.ignorecase=true an attribute pattern matches as git's case-folded wildmatch does
// (git check-attr on the same repository is the reference), brackets and escapes included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/repository/open_repository.hpp"
#include "git_logic/filters/checkin_attributes.hpp"
#include "test_support/temp_repo.hpp"

namespace {

TEST(CaseFoldedRules, EveryPatternMatchesAsGitCheckAttr) {
    test_support::TempRepo repo;
    repo.git({"config", "core.ignorecase", "true"});
    const std::vector<std::string> patterns = {"F1", "[F]2", "[f]3", "[A-Z]4", "[Z-a]5", "[[:upper:]]6", "[[:lower:]]7",
                                               "\\F8", "\\f9", "[!F]10", "[!f]11", "*X*12", "[\\F]13", "d/*14",
                                               "[]F]15", "[a-c-e]16"};
    std::string rules;
    for (std::size_t i = 0; i < patterns.size(); ++i) rules += patterns[i] + " t" + std::to_string(i) + "\n";
    repo.write_file(".gitattributes", rules);
    const std::vector<std::string> paths = {"f1", "F1", "f2", "F2", "f3", "F3", "f4", "F4", "_5", "z5", "Z5", "A5",
                                            "f6", "F6", "f7", "F7", "f8", "F8", "f9", "F9", "f10", "F10", "g10",
                                            "f11", "F11", "g11", "axb12", "AXB12", "f13", "D/x14", "d/X14", "]15",
                                            "f15", "F15", "-16", "D16", "e16"};
    auto handle = git_logic::repository::open_repository(repo.path().string());
    ASSERT_TRUE(handle.has_value());
    for (const auto& path : paths) {
        std::string ours, git;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const std::string name = "t" + std::to_string(i);
            if (git_logic::filters::checkin_attribute(handle->get(), path, name.c_str())) ours += name + " ";
            const std::string answer = repo.git({"check-attr", name, "--", path});
            if (answer.ends_with(": set")) git += name + " ";
        }
        EXPECT_EQ(ours, git) << path;
    }
}

}  // namespace
