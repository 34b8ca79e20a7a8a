// With core.ignorecase=true an attribute pattern matches as git's case-folded wildmatch does
// (git check-attr on the same repository is the reference), brackets and escapes included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/filters/checkin_attributes.hpp"
#include "test_support/temp_repo.hpp"

namespace {

// Builds temporary repositories with attribute rules, then asks checkin_attribute and `git
// check-attr` about the same paths and compares, path by path, the names of the attributes found
// set. The expected answers come from git at run time, so no table of matches is kept here. The
// first test varies the pattern syntax in one .gitattributes; the parameterized one keeps a fixed
// rule list and varies where it is stored. In both, configuration and rules are written before the
// repository is opened.
TEST(CaseFoldedRules, EveryPatternMatchesAsGitCheckAttr) {
    test_support::TempRepo repo;
    repo.git({"config", "core.ignorecase", "true"});
    const std::vector<std::string> patterns = {"F1", "[F]2", "[f]3", "[A-Z]4", "[Z-a]5", "[[:upper:]]6", "[[:lower:]]7",
                                               "\\F8", "\\f9", "[!F]10", "[!f]11", "*X*12", "[\\F]13", "d/*14",
                                               "[]F]15", "[a-c-e]16"};
    std::string rules;
    // A separate attribute per pattern keeps a later rule from overriding an earlier one, and a
    // mismatch names its pattern: "[Z-a]5" at index 4 sets t4.
    for (std::size_t i = 0; i < patterns.size(); ++i) rules += patterns[i] + " t" + std::to_string(i) + "\n";
    repo.write_file(".gitattributes", rules);
    // Only .gitattributes is written, so these are names without files behind them. g10 and g11
    // give the negated brackets a letter that is not f in either case.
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
            // Any result counts as set: no rule here unsets an attribute or gives it another
            // value.
            if (git_logic::filters::checkin_attribute(handle->get(), path, name.c_str())) ours += name + " ";
            const std::string answer = repo.git({"check-attr", name, "--", path});
            if (answer.ends_with(": set")) git += name + " ";
        }
        EXPECT_EQ(ours, git) << path;
    }
}

// Every file git reads attributes from folds its patterns alike: the in-tree files, the
// repository's info/attributes, the user's core.attributesFile and the system's file. git's own
// system file cannot be moved aside for a test, so git is asked with the same rules as the
// user's file, the source next above it, while ours reads them from the system folder.
enum class Source { InTree, InfoAttributes, UserFile, SystemFile };

struct SourceCase {
    const char* name;
    Source source;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// The temporary stream closes at the end of the statement, so the text is on disk before anyone
// reads it. It creates no folders; the parent must exist.
void put_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class CaseFoldedSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CaseFoldedSources, RulesOfEverySourceMatchAsGitCheckAttr) {
    const SourceCase& c = GetParam();
    test_support::TempRepo repo;
    repo.git({"config", "core.ignorecase", "true"});
    // t7 checks order as well as folding: for X.MD both last lines match once folded, the first
    // unsets t7, the second sets it again, and the later line wins.
    const std::string rules = "F1 t1\n*.TXT t2\nd/X t3\n[A-C]4 t4\n\\F5 t5\nsub/ t6\n*.Md -t7\n*.md t7\n";
    repo.write_file("keep", "");
    test_support::TempDir elsewhere("stravel-attr-source");
    const std::filesystem::path user_file = elsewhere.path() / "attributes";
    std::string system_before;
    switch (c.source) {
    case Source::InTree: repo.write_file(".gitattributes", rules); break;
    case Source::InfoAttributes:
        std::filesystem::create_directories(repo.git_dir() / "info");
        put_file(repo.git_dir() / "info" / "attributes", rules);
        break;
    case Source::UserFile:
        put_file(user_file, rules);
        repo.git({"config", "core.attributesFile", user_file.string()});
        break;
    case Source::SystemFile: {
        git_logic::repository::ensure_libgit2();
        git_buf had = GIT_BUF_INIT;
        ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, &had), 0);
        // Copied before the buffer is disposed, since the old path is needed until the test ends.
        system_before.assign(had.ptr != nullptr ? had.ptr : "", had.size);
        git_buf_dispose(&had);
        put_file(elsewhere.path() / "gitattributes", rules);
        ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, elsewhere.path().c_str()), 0);
        put_file(user_file, rules);
        break;
    }
    }
    // The search path is global to the process, so it is restored even when an ASSERT returns
    // early. Being declared after `elsewhere` and `system_before`, this is destroyed before both,
    // while the referenced string still lives.
    struct PutBack {
        bool system;
        const std::string& path;
        ~PutBack() {
            if (system) git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, path.c_str());
        }
    } put_back{c.source == Source::SystemFile, system_before};
    // Given on git's command line rather than in the repository's config, where our side could
    // find the rules as the user's file and agree without reading the system one.
    const std::vector<std::string> git_prefix =
        c.source == Source::SystemFile ? std::vector<std::string>{"-c", "core.attributesFile=" + user_file.string()}
                                       : std::vector<std::string>{};
    const std::vector<std::string> paths = {"f1", "F1", "a.txt", "A.Txt", "D/x", "d/X", "b4", "B4", "d4",
                                            "f5", "F5", "sub", "SUB", "x.md", "X.MD", "x.mD"};
    auto handle = git_logic::repository::open_repository(repo.path().string());
    ASSERT_TRUE(handle.has_value());
    for (const auto& path : paths) {
        std::string ours, git;
        for (int i = 1; i <= 7; ++i) {
            const std::string name = "t" + std::to_string(i);
            const auto value = git_logic::filters::checkin_attribute(handle->get(), path, name.c_str());
            // The value matters here because of `-t7`: an unset attribute must not count as set.
            if (value == "true") ours += name + " ";
            std::vector<std::string> args = git_prefix;
            // `-c` is an option of git itself, so the prefix has to stand before the subcommand.
            args.insert(args.end(), {"check-attr", name, "--", path});
            const std::string answer = repo.git(args);
            if (answer.ends_with(": set")) git += name + " ";
        }
        EXPECT_EQ(ours, git) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CaseFoldedSources,
                         ::testing::Values(SourceCase{"in_tree", Source::InTree},
                                           SourceCase{"info_attributes", Source::InfoAttributes},
                                           SourceCase{"user_file", Source::UserFile},
                                           SourceCase{"system_file", Source::SystemFile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
