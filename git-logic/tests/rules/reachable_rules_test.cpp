// The attributes of a tree being written, with the rules that can reach none of its folders not
// handed to libgit2: every path of the tree gets what `git check-attr` says of it, and so does a
// path outside it looked up afterwards (every rule is then handed on again). Rules of every form:
// anchored, with leading folders the tree has or lacks, `**`, wildcards in a folder, a pattern
// naming a folder, a macro, a negated pattern, an escape, and a second attributes file deeper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/filters/checkout_attributes.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/rules/reachable_rules.hpp"
#include "test_support/temp_repo.hpp"

namespace ts = test_support;

namespace {

const std::vector<std::string> kNames = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
                                         "r13", "r14"};

constexpr const char* kTopRules =
    "[attr]mac r10\n"
    "deep/lib/*.so r1\n"
    "/deep/lib/x.so r2\n"
    "absent/*.so r3\n"
    "absent/**/x.so r4\n"
    "**/lib/*.so r5\n"
    "*.so r6\n"
    "deep/*/x.so r7\n"
    "de*p/lib/x.so r8\n"
    "deep/lib/ r9\n"
    "deep/lib/y.so mac\n"
    "nothere/x.so -r6\n"
    "!deep/lib/x.so r11\n"
    "deep\\/lib/x.so r12\n"
    "sub/inner/*.txt r13\n";

// git check-attr's answer for every name, one a line: "r1: set", ...
std::string git_says(const ts::TempRepo& repo, const std::string& path) {
    std::vector<std::string> args = {"check-attr", "--cached"};
    args.insert(args.end(), kNames.begin(), kNames.end());
    args.push_back("--");
    args.push_back(path);
    std::string out;
    const std::string listing = repo.git(args);
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t eol = listing.find('\n', at);
        const std::string line = listing.substr(at, eol - at);
        out += line.substr(path.size() + 2) + "\n";
        at = eol == std::string::npos ? listing.size() : eol + 1;
    }
    return out;
}

std::string we_say(git_logic::filters::CheckoutAttributes& attributes, const std::string& path) {
    const auto ready = attributes.ready_for(path);
    if (!ready) return ready.error().display();
    std::vector<const char*> names;
    for (const auto& name : kNames) names.push_back(name.c_str());
    std::vector<const char*> values(names.size());
    if (*ready && git_attr_get_many(values.data(), attributes.lookup(), GIT_ATTR_CHECK_INDEX_ONLY, path.c_str(),
                                    names.size(), names.data()) < 0)
        return "the look-up failed";
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* v = *ready ? values[i] : nullptr;
        out += kNames[i] + ": " +
               (GIT_ATTR_IS_TRUE(v) ? "set" : GIT_ATTR_IS_FALSE(v) ? "unset" : GIT_ATTR_IS_UNSPECIFIED(v) ? "unspecified" : v) +
               "\n";
    }
    return out;
}

}  // namespace

TEST(ReachableRules, TheAttributesOfEveryPathAreGitsWithOrWithoutTheRulesLeftOut) {
    ts::TempRepo repo;
    repo.write_file(".gitattributes", kTopRules);
    repo.write_file("sub/.gitattributes", "inner/*.txt r14\ngone/*.txt r1\n");
    const std::vector<std::string> in_tree = {"deep/lib/x.so", "deep/lib/y.so", "deep/other/x.so", "top.so",
                                              "sub/inner/a.txt", "sub/b.txt"};
    for (const auto& path : in_tree) repo.write_file(path, "x\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-qm", "tree"});
    struct Case {
        const char* name;
        bool ignore_case;
    };
    for (const Case& c : {Case{"rules left out", false}, Case{"core.ignorecase: every rule kept", true}}) {
        SCOPED_TRACE(c.name);
        repo.git({"config", "core.ignorecase", c.ignore_case ? "true" : "false"});
        auto handle = git_logic::repository::open_repository(repo.path().string());
        ASSERT_TRUE(handle);
        git_object* raw = nullptr;
        ASSERT_EQ(git_revparse_single(&raw, handle->get(), "HEAD^{tree}"), 0);
        const git_logic::repository::ObjectHandle tree(raw);
        auto attributes = git_logic::filters::CheckoutAttributes::of_tree(
            handle->get(), reinterpret_cast<const git_tree*>(tree.get()));
        // The tree's paths first, then paths outside it (which hand every rule on again).
        std::vector<std::string> paths = in_tree;
        paths.insert(paths.end(), {"absent/x.so", "absent/a/b/x.so", "sub/gone/c.txt", "deep/lib/x.so"});
        for (const auto& path : paths) EXPECT_EQ(we_say(attributes, path), git_says(repo, path)) << path;
    }
}

TEST(ReachableRules, OnlyRulesWhoseLeadingFoldersTheTreeLacksAreLeftOut) {
    ts::TempRepo repo;
    repo.write_file("a/b/c.txt", "x\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-qm", "tree"});
    auto handle = git_logic::repository::open_repository(repo.path().string());
    ASSERT_TRUE(handle);
    git_object* raw = nullptr;
    ASSERT_EQ(git_revparse_single(&raw, handle->get(), "HEAD^{tree}"), 0);
    const git_logic::repository::ObjectHandle tree(raw);
    const auto folders =
        git_logic::rules::TreeFolders::of_tree(handle->get(), reinterpret_cast<const git_tree*>(tree.get()));
    const std::string rules =
        "[attr]m text\n"
        "a/b/*.txt text\n"
        "/a/*.txt text\n"
        "x/*.txt text\n"
        "/x/y/*.txt text\n"
        "a/x/*.txt text\n"
        "*.txt text\n"
        "**/x/*.txt text\n"
        "x*/y/*.txt text\n"
        "!x/*.txt text\n"
        "x\\ y/z.txt text\n";
    EXPECT_EQ(git_logic::rules::rules_reaching(rules, "", folders),
              "[attr]m text\n"
              "a/b/*.txt text\n"
              "/a/*.txt text\n"
              "*.txt text\n"
              "**/x/*.txt text\n"
              "x*/y/*.txt text\n"
              "!x/*.txt text\n"
              "x\\ y/z.txt text\n");
    // In the file of folder "a": "b/" is a/b, "x/" is a/x.
    EXPECT_EQ(git_logic::rules::rules_reaching("b/*.txt text\nx/*.txt text\n", "a", folders), "b/*.txt text\n");
}
