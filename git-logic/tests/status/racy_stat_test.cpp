// Racily clean entries: a file whose recorded stat data still match after its content changed,
// with the index written in the same second as the file, a nanosecond apart, or later. git's
// stat cache decides each from the same index and file, and ours says what it says (status, and
// so whether a switch finds the working tree dirty), but where git's cache is blind: it compares
// the times to the second, and takes a file whose content changed at another nanosecond of the
// recorded second for clean; ours reads it and finds the change (a switch would otherwise write
// over it). Each case sets the recorded stat data, the file's and the index file's times exactly,
// and asks ours before git's status (which rewrites the index).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "git_logic/repository/open_repository.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"
#include "test_support/temp_repo.hpp"

namespace {

namespace fs = std::filesystem;

constexpr long kSecond = 1700000000;

struct Time {
    long s;
    long ns;
};

struct RacyCase {
    const char* name;
    Time index;     // the index file's modification time
    Time recorded;  // the file's time when the index recorded its stat data
    Time file;      // the file's time after its content changed
    const char* content;  // the file's content then ("aaaa\n" when it was recorded)
    bool trust_ctime = false;  // the change time cannot be set: left out, as the file's is now
    const char* check_stat = "default";
    bool git_blind = false;  // git's status says clean, though the content changed
};

void PrintTo(const RacyCase& c, std::ostream* os) { *os << c.name; }

void set_time(const fs::path& path, Time t) {
    const struct timespec times[2] = {{t.s, t.ns}, {t.s, t.ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class RacyStat : public ::testing::TestWithParam<RacyCase> {};

TEST_P(RacyStat, StatusAndTheDirtyCheckSayWhatGitSays) {
    const RacyCase& c = GetParam();
    test_support::TempRepo repo;
    repo.git({"config", "core.trustctime", c.trust_ctime ? "true" : "false"});
    repo.git({"config", "core.checkStat", c.check_stat});
    repo.write_file("f", "aaaa\n");
    repo.commit_all("base");
    set_time(repo.path() / "f", c.recorded);
    repo.git({"update-index", "-q", "--really-refresh"});
    repo.write_file("f", c.content);
    set_time(repo.path() / "f", c.file);
    set_time(repo.git_dir() / "index", c.index);

    // Then again on the index git's status wrote (an entry racy when it was written smudged,
    // as git smudges it).
    for (const char* round : {"as set", "after git's status"}) {
        SCOPED_TRACE(round);
        git_logic::status::WorkingTreeStatusOptions options;
        options.thread_count = 1;
        auto ours = git_logic::status::compute_working_tree_status(repo.path().string(), options);
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        std::string ours_listed;
        for (const auto& file : *ours) ours_listed += file.path + " ";
        auto handle = git_logic::repository::open_repository(repo.path().string());
        ASSERT_TRUE(handle.has_value());
        auto dirty = git_logic::worktree::is_workspace_dirty(handle->get());
        ASSERT_TRUE(dirty.has_value()) << dirty.error().display();

        const std::string git = repo.status_porcelain();
        if (c.git_blind) {
            EXPECT_EQ(git, "");
            EXPECT_EQ(ours_listed, "f ");
            EXPECT_TRUE(*dirty);
            continue;
        }
        EXPECT_EQ(ours_listed, git.empty() ? "" : "f ") << git;
        EXPECT_EQ(*dirty, !git.empty()) << git;
    }
}

// git takes an entry recorded in the index's own second for racy, whatever the nanoseconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, RacyStat,
    ::testing::Values(
        RacyCase{"same_second_index_after_file", {kSecond, 500000000}, {kSecond, 300000000}, {kSecond, 300000000}, "bbbb\n"},
        RacyCase{"same_nanosecond", {kSecond, 300000000}, {kSecond, 300000000}, {kSecond, 300000000}, "bbbb\n"},
        RacyCase{"index_before_file_in_its_second", {kSecond, 100000000}, {kSecond, 300000000}, {kSecond, 300000000}, "bbbb\n"},
        RacyCase{"nanoseconds_apart_index_a_second_later", {kSecond + 1, 0}, {kSecond, 300000000}, {kSecond, 700000000}, "bbbb\n", false, "default", true},
        RacyCase{"same_stat_index_a_second_later", {kSecond + 1, 0}, {kSecond, 300000000}, {kSecond, 300000000}, "bbbb\n"},
        RacyCase{"size_changed", {kSecond + 1, 0}, {kSecond, 300000000}, {kSecond, 300000000}, "bbbbb\n"},
        RacyCase{"unchanged_in_the_index_second", {kSecond, 300000000}, {kSecond, 300000000}, {kSecond, 300000000}, "aaaa\n"},
        RacyCase{"unchanged_nanoseconds_apart", {kSecond, 500000000}, {kSecond, 300000000}, {kSecond, 400000000}, "aaaa\n"},
        RacyCase{"file_a_second_later", {kSecond + 1, 0}, {kSecond, 300000000}, {kSecond + 1, 300000000}, "bbbb\n"},
        RacyCase{"minimal_nanoseconds_apart", {kSecond + 1, 0}, {kSecond, 300000000}, {kSecond, 700000000}, "bbbb\n", false, "minimal", true},
        RacyCase{"minimal_same_second", {kSecond, 500000000}, {kSecond, 300000000}, {kSecond, 300000000}, "bbbb\n", false, "minimal"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
