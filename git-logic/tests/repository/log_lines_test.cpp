// The module's log lines carry exact texts that the log readers rely on.
#include <gtest/gtest.h>

#include <regex>

#include "../read_ops_test_util.hpp"
#include "git_logic/diff/content_classification.hpp"
#include "git_logic/diff/range_file_list.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/load_commits.hpp"

using namespace git_logic::diff;
using namespace git_logic::history;
using namespace read_ops_test;
using test_support::TempRepo;

namespace {

// Drops every trailing "\n" and "\r", so "a\r\n" gives "a". expect_lines needs this because
// regex_match must cover the whole line, and "." matches no line end.
std::string strip_eol(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Compares the captured lines with the patterns one to one and in order, so an extra, missing or
// reordered log line fails the test.
void expect_lines(const LogCapture& capture, const std::vector<std::string>& patterns) {
    auto lines = capture.lines();
    // Guards the indexing of patterns below. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(strip_eol(lines[i]), std::regex(patterns[i]))) << lines[i] << " !~ " << patterns[i];
}

TEST(ReadOpsLogLines, ClassificationAndCommitsAndPages) {
    TempRepo repo;
    const auto root = oid(repo.commit_file("a.txt", "1\n", "one"));
    const auto tip = oid(repo.commit_file("a.txt", "2\n", "two"));
    auto handle = open_libgit2(repo);
    const auto text = write_blob(repo, "text\n");
    {
        LogCapture capture;
        // The blob holds plain text, so the binary verdict comes from the name. The first line
        // logs the extension in lower case, the second the path as given.
        ASSERT_TRUE(classify_file_content(handle.get(), "dir/IMAGE.PNG", {text, {}, {}}).has_value());
        expect_lines(capture, {"error\\|File with extension png is a binary extension",
                               "error\\|File dir/IMAGE.PNG is a binary extension"});
    }
    {
        LogCapture capture;
        CommitCache cache;
        const auto missing = oid("00000000000000000000000000000000000000ef");
        // An unknown id is warned about and does not fail the call. Both ids count as misses, but
        // only root can be cached, hence cache_misses=2 with CACHE_SIZE=1.
        ASSERT_TRUE(load_commits(handle.get(), cache, std::vector{missing, root}).has_value());
        expect_lines(capture, {"warning\\|Commit not found in load_commits: 0000000",
                               "debug\\|load_commits total_requested=2 cache_hits=0 cache_misses=2 total_time=\\d+\\.\\d\\dms CACHE_SIZE=1"});
    }
    {
        LogCapture capture;
        CommitCache cache;
        // The page size of 2 equals the length of the history, so the page ends at the root and
        // next_token is None. The root line is expected before the one from load_commits.
        ASSERT_TRUE(get_commit_history_page(handle.get(), cache, tip, 2, std::nullopt).has_value());
        const auto t = tip.short_hex(), r = root.short_hex();
        expect_lines(capture, {"debug\\|Reached root commit " + r + ", no more pages",
                               "debug\\|load_commits total_requested=2 .*",
                               "debug\\|get_commit_history_page start_oid=" + t +
                                   " page_size=2 token=None found=2 next_token=None time=\\d+\\.\\d\\dms"});
    }
    {
        LogCapture capture;
        ASSERT_TRUE(get_file_list_for_range(repo.path().string(), root, tip, true).has_value());
        expect_lines(capture, {"debug\\|get_file_list_for_range\\[Some\\(" + root.short_hex() + "\\)\\.\\." + tip.short_hex() +
                               "\\] renames=true total=\\d+\\.\\d\\dms \\(diff=\\d+\\.\\d\\dms, find=\\d+\\.\\d\\dms, "
                               "extract=\\d+\\.\\d\\dms, files=1\\)"});
    }
}

}  // namespace
