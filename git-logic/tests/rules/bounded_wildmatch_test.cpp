// Patterns whose matching git's own wildmatch never ends (its backtracking on "**" is exponential
// in their number): ours ends, with the answer git gives for the same rule written short. "**/"
// forty times then "x" excludes what "**/x" excludes; git is asked about the short form on a twin.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/rules/wildmatch.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "../status/status_test_util.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace gs = git_logic::status;
using test_support::TempDir;
using test_support::TempRepo;

namespace {

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// `work` on a thread of its own; false when it has not ended within the hang guard (the thread
// is then left to run: the test has failed).
template <class Work>
bool ends(Work work) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([work = std::move(work), done]() mutable {
        work();
        done->set_value();
    }).detach();
    return ended.wait_for(test_support::kHangGuard) == std::future_status::ready;
}

std::set<std::string> untracked_as_git_says(const TempRepo& repo) {
    std::set<std::string> out;
    for (const auto& p : status_test::split_nul(repo.git({"ls-files", "-o", "--exclude-standard", "-z"})))
        if (!p.empty()) out.insert(p);
    return out;
}

TEST(BoundedWildmatch, ManyDoubleStarsEndAsTheShortFormMatches) {
    const std::string slow = repeated("**/", 40) + "x";
    const std::string deep = repeated("a/", 61);
    struct Case {
        std::string text;
        bool match;  // as "**/x" matches it
    };
    const std::vector<Case> cases = {{deep + "f", false}, {deep + "x", true}, {"x", true}, {deep + "xf", false}};
    for (const auto& c : cases) {
        auto answer = std::make_shared<bool>(false);
        ASSERT_TRUE(ends([slow, text = c.text, answer] { *answer = git_logic::rules::wildmatch(slow, text, true, false); }))
            << c.text << ": the match did not end within " << test_support::hang_guard_text();
        EXPECT_EQ(*answer, c.match) << c.text;
        EXPECT_EQ(git_logic::rules::wildmatch("**/x", c.text, true, false), c.match) << c.text;
    }
}

TEST(BoundedWildmatch, StatusUnderASlowIgnoreRuleListsWhatGitListsForItsShortForm) {
    TempDir config_dir{"stravel-ignore"};
    const fs::path excludes = config_dir.path() / "ignore";
    std::ofstream(excludes) << "";
    TempRepo slow, twin;
    for (TempRepo* repo : {&slow, &twin}) {
        repo->git({"config", "core.excludesFile", excludes.string()});
        repo->commit_file("tracked.txt", "t\n", "base");
        repo->write_file(repeated("a/", 61) + "f", "f\n");
        repo->write_file(repeated("a/", 30) + "x", "x\n");
        repo->write_file("b/x/inside", "i\n");
    }
    slow.write_file(".gitignore", repeated("**/", 40) + "x\n");
    twin.write_file(".gitignore", "**/x\n");
    std::set<std::string> expected = untracked_as_git_says(twin);
    ASSERT_TRUE(expected.count(repeated("a/", 61) + "f"));
    ASSERT_FALSE(expected.count(repeated("a/", 30) + "x"));

    auto files = std::make_shared<shared_contracts::Result<std::vector<shared_contracts::ChangedFile>>>(
        std::vector<shared_contracts::ChangedFile>{});
    const std::string root = slow.path().string();
    ASSERT_TRUE(ends([files, root] {
        gs::WorkingTreeStatusOptions options;
        options.thread_count = 2;
        *files = gs::compute_working_tree_status(root, options);
    })) << "the status scan did not end within " << test_support::hang_guard_text();
    ASSERT_TRUE(files->has_value()) << files->error().display();
    std::set<std::string> ours;
    for (const auto& f : **files) ours.insert(f.path);
    EXPECT_EQ(ours, expected);
}

}  // namespace
