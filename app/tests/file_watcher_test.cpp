/*
 * Checks the debounce timing, the batch filter, the inotify record parser and the running file
 * watcher. The first tests feed computed times, paths and bytes straight into the pure parts, so
 * they need no waiting. The later ones start a watcher on a temporary repository, change files in
 * it and read signals from the receiving end of a channel. In those, a burst must have gone quiet
 * before the next edit is made, or the signals of two edits would merge and the exact counts would
 * fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/file_watcher/edge_debouncer.hpp"
#include "app/file_watcher/file_watcher.hpp"
#include "app/logging.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace fw = app::file_watcher;
namespace sm = app::state_management;
using namespace std::chrono_literals;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
// A fixed origin, so the debouncer tests depend on computed times and never on when they run.
const TimePoint kT0 = TimePoint{} + 1h;

// One signal the debouncer let through, in whole milliseconds after kT0. The defaulted equality
// and the stream operator let EXPECT_EQ compare whole sequences and print them readably when they
// differ.
struct Fire {
    int at_ms;
    bool trailing;
    friend bool operator==(const Fire&, const Fire&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Fire& f) {
        return os << (f.trailing ? "trailing@" : "leading@") << f.at_ms;
    }
};

// Relevant changes at the given times after the watcher became active at 0; the trailing fire
// is taken at its deadline, as the watcher's wait does.
std::vector<Fire> drive(const std::vector<int>& changes_ms) {
    fw::EdgeDebouncer edges(kT0);
    std::vector<Fire> fires;
    auto ms = [](TimePoint t) { return static_cast<int>((t - kT0) / 1ms); };
    auto flush = [&](TimePoint until) {
        // The deadline itself is passed as the current time, so the fire is recorded at exactly
        // the moment it fell due, however far ahead `until` lies.
        if (auto due = edges.trailing_deadline(); due && *due <= until && edges.take_trailing_if_due(*due)) {
            fires.push_back({ms(*due), true});
        }
    };
    for (int c : changes_ms) {
        const TimePoint now = kT0 + std::chrono::milliseconds(c);
        // Stopping 1 ns short lets a change that falls exactly on a deadline go first and move
        // that deadline. With changes at 1000 and 1250, the deadline of 1250 is not taken; the
        // second change pushes it to 1500.
        flush(now - 1ns);
        if (edges.on_relevant_event(now)) fires.push_back({c, false});
    }
    // No change follows the last one, so whatever deadline is still pending is taken here.
    flush(TimePoint::max() - 1h);
    return fires;
}

}  // namespace

TEST(EdgeDebouncer, TimedSequences) {
    std::vector<int> twenty;
    // The changes run from 1000 to 1950. An immediate fire needs more than 250 ms since the
    // previous one, so 1250 is too early and 1300 is the next, then 1600 and 1900. The trailing
    // fire comes 250 ms after the last change, at 2200.
    for (int i = 0; i < 20; ++i) twenty.push_back(1000 + 50 * i);
    struct Case {
        const char* name;
        std::vector<int> changes;
        std::vector<Fire> expected;
    };
    const std::vector<Case> cases = {
        {"one change after a quiet period", {1000}, {{1000, false}, {1250, true}}},
        {"twenty changes 50 ms apart", twenty,
         {{1000, false}, {1300, false}, {1600, false}, {1900, false}, {2200, true}}},
        {"a change within 250 ms of becoming active", {100}, {{350, true}}},
        {"exactly 250 ms after the last immediate fire is not more", {1000, 1250}, {{1000, false}, {1500, true}}},
        {"two separate bursts", {1000, 1100, 3000}, {{1000, false}, {1350, true}, {3000, false}, {3250, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(drive(c.changes), c.expected) << c.name;
}

TEST(FileWatcherEvents, RelevanceByPathComponents) {
    const fs::path objects = "/repo/.git/objects";
    auto batch = [](std::vector<fs::path> paths) {
        // The overflow flag keeps its default here, so the verdict depends on the paths alone.
        fw::WatchBatch b;
        b.paths = std::move(paths);
        return b;
    };
    EXPECT_FALSE(fw::is_relevant_batch(batch({"/repo/.git/objects/ab/cdef"}), objects));
    EXPECT_FALSE(fw::is_relevant_batch(batch({"/repo/.git/objects"}), objects));
    EXPECT_FALSE(fw::is_relevant_batch(batch({}), objects));
    // Shares its leading text with the object store but not the path component, so a plain string
    // prefix test would wrongly drop it.
    EXPECT_TRUE(fw::is_relevant_batch(batch({"/repo/.git/objects-old/x"}), objects));
    EXPECT_TRUE(fw::is_relevant_batch(batch({"/repo/.git/index"}), objects));
    EXPECT_TRUE(fw::is_relevant_batch(batch({"/repo/.git/HEAD"}), objects));
    // Only the given object store is excluded; a folder of the same name deeper in the tree still
    // counts.
    EXPECT_TRUE(fw::is_relevant_batch(batch({"/repo/src/.git/objects/x"}), objects));
    // One relevant path is enough, even beside object store paths.
    EXPECT_TRUE(fw::is_relevant_batch(batch({"/repo/.git/objects/ab/c", "/repo/file.txt"}), objects));
    fw::WatchBatch overflow;
    // An overflow means the kernel dropped events, so the batch has to count although it carries
    // no paths.
    overflow.overflowed = true;
    EXPECT_TRUE(fw::is_relevant_batch(overflow, objects));
}

TEST(FileWatcherEvents, ParsesRecordsOverflowAndNewFolders) {
    auto record = [](int wd, std::uint32_t mask, std::string_view name) {
        // The kernel pads names with NULs, and `len` includes the padding. Here the name plus its
        // NUL is rounded up to a multiple of 16: "a.txt" needs 6 bytes and gets 16, while a
        // 16-character name would get 32. A record without a name has length 0, so the next header
        // follows at once.
        const std::size_t len = name.empty() ? 0 : ((name.size() + 1 + 15) / 16) * 16;
        std::string bytes(sizeof(inotify_event) + len, '\0');
        inotify_event header{};
        header.wd = wd;
        header.mask = mask;
        header.len = static_cast<std::uint32_t>(len);
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::memcpy(bytes.data() + sizeof(header), name.data(), name.size());
        return bytes;
    };
    const std::unordered_map<int, fs::path> watched = {{1, "/repo"}, {2, "/repo/.git"}};
    // The records lie back to back as one read would return them, so a wrong step over a header or
    // its padding would garble those after it.
    const std::string bytes = record(1, IN_MODIFY, "a.txt") + record(2, IN_CREATE | IN_ISDIR, "refs") +
                              record(-1, IN_Q_OVERFLOW, "") + record(9, IN_MODIFY, "unknown-watch") +
                              record(2, IN_IGNORED, "") + record(1, IN_DELETE_SELF, "");
    const fw::WatchBatch batch = fw::parse_inotify_records(bytes, watched);
    // Watch 9 is not in the map and adds no path. The last record has no name, so it stands for
    // the watched folder itself, "/repo". The new folder "refs" appears both here and among the
    // new directories.
    EXPECT_THAT(batch.paths, testing::ElementsAre(fs::path("/repo/a.txt"), fs::path("/repo/.git/refs"), fs::path("/repo")));
    EXPECT_THAT(batch.new_directories, testing::ElementsAre(fs::path("/repo/.git/refs")));
    // IN_IGNORED reports that the kernel has dropped watch 2, so its number is handed back and no
    // path is added for it.
    EXPECT_THAT(batch.removed_watches, testing::ElementsAre(2));
    EXPECT_TRUE(batch.overflowed);
}

namespace {

// RepoState signals received within `span`, with their arrival times (for checks that none come).
std::vector<TimePoint> collect(sm::StateReceiver& rx, std::chrono::milliseconds span) {
    std::vector<TimePoint> arrivals;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        // Empties the channel on each round before sleeping, so an arrival time is late by roughly
        // one 5 ms pause at most on an idle machine.
        while (auto s = rx.try_recv()) {
            EXPECT_TRUE(std::holds_alternative<sm::state_signal::RepoState>(*s));
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(5ms);
    }
    return arrivals;
}

// The number of RepoState signals of one burst of changes: waits (against a hang only) until
// `at_least` have come, then until none has come for longer than the debounce, so
// that a slow machine delays the count but never changes it.
std::size_t burst(sm::StateReceiver& rx, std::size_t at_least) {
    std::size_t count = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    // If too few signals come, the loop ends here and the short count is returned, so the caller's
    // expectation fails instead of the test hanging.
    const auto give_up = quiet_since + test_support::kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
        while (auto s = rx.try_recv()) {
            EXPECT_TRUE(std::holds_alternative<sm::state_signal::RepoState>(*s));
            ++count;
            quiet_since = std::chrono::steady_clock::now();
        }
        // Both conditions are needed: the count alone would miss a surplus signal, and quiet alone
        // could end the wait before a slow watcher had sent its first one.
        if (count >= at_least && std::chrono::steady_clock::now() - quiet_since > 3 * fw::EdgeDebouncer::kDebounce) break;
        std::this_thread::sleep_for(5ms);
    }
    return count;
}

void write_file(const fs::path& p, std::string_view text) {
    // Truncating and then writing can raise several inotify events for one save. The stream closes
    // on return, so the whole save is done by then.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A repository with an active watcher, ready for a first edit. The watcher is declared last and so
// destroyed first, while the receiver and the repository folder still exist.
struct Watched {
    test_support::TempRepo repo;
    std::shared_ptr<std::atomic<bool>> mute = std::make_shared<std::atomic<bool>>(false);
    sm::StateReceiver rx;
    std::unique_ptr<fw::FileWatcher> watcher;
    Watched() {
        // Committed before the watcher starts, so the commit's own writes are not among the
        // changes it reports.
        repo.commit_file("a.txt", "one\n", "first");
        auto [tx, r] = sm::make_state_signal_channel();
        rx = std::move(r);
        // The predicate holds its own share of the flag, so the flag stays alive for as long as
        // the watcher may ask for it.
        watcher = fw::FileWatcher::start(repo.path().string(), std::move(tx), [m = mute] { return m->load(); });
        EXPECT_TRUE(watcher->wait_active(test_support::kHangGuard));
        // A change made sooner would get only the trailing signal, and the tests that expect two
        // would count one.
        std::this_thread::sleep_for(300ms);  // past the quiet period after becoming active
        collect(rx, 0ms);
    }
};

}  // namespace

TEST(FileWatcher, OneSaveGivesTheLeadingAndTheTrailingSignal) {
    Watched w;
    write_file(w.repo.path() / "a.txt", "two\n");
    // Two is both the number waited for and the exact result, so a third signal within the quiet
    // time fails the test too.
    EXPECT_EQ(burst(w.rx, 2), 2u);
}

TEST(FileWatcher, ObjectStoreWritesGiveNoSignal) {
    Watched w;
    fs::create_directories(w.repo.git_dir() / "objects" / "zz");
    write_file(w.repo.git_dir() / "objects" / "zz" / "loose", "x");
    write_file(w.repo.git_dir() / "objects" / "info" / "packs", "");
    // The span is well over the 250 ms debounce, so a delayed trailing signal would be caught as
    // well as an immediate one.
    EXPECT_THAT(collect(w.rx, 700ms), testing::IsEmpty());
    // A change elsewhere in .git counts.
    write_file(w.repo.git_dir() / "HEAD", "ref: refs/heads/main\n");
    EXPECT_GE(burst(w.rx, 1), 1u);
}

TEST(FileWatcher, MutedEditsGiveNoSignal) {
    // Declared before the watcher, so the capture is in place for its first line and outlives it.
    test_support::ScopedLogCapture capture({&app::target_logger(fw::kFileWatcherLogTarget)});
    Watched w;
    *w.mute = true;
    write_file(w.repo.path() / "a.txt", "muted\n");
    // Unmuted only once the watcher has taken the edit.
    test_support::eventually([&] { return capture.count("File watcher MUTED.") != 0; });
    ASSERT_EQ(capture.count("File watcher MUTED."), 1u);
    EXPECT_THAT(collect(w.rx, 700ms), testing::IsEmpty());
    *w.mute = false;
    EXPECT_THAT(collect(w.rx, 400ms), testing::IsEmpty());  // nothing until the next change
    write_file(w.repo.path() / "a.txt", "heard\n");
    EXPECT_EQ(burst(w.rx, 2), 2u);
    EXPECT_EQ(capture.count("File watcher MUTED."), 1u);
    // Together with the count above, this shows that each switch of the mute state is logged once.
    EXPECT_EQ(capture.count("File watcher UNMUTED."), 1u);
}

TEST(FileWatcher, NewSubfoldersAreWatched) {
    Watched w;
    // "deeper" may be created before a watch on "new" is in place, and then inotify reports
    // nothing for it. The write below is heard only if the watcher also looks inside a new folder.
    fs::create_directories(w.repo.path() / "new" / "deeper");
    EXPECT_GE(burst(w.rx, 2), 2u);  // the folders' own signals; their watches are added before
    write_file(w.repo.path() / "new" / "deeper" / "f.txt", "x");
    // The burst above ended in quiet, so this save again gets exactly one leading and one trailing
    // signal.
    EXPECT_EQ(burst(w.rx, 2), 2u);
}

TEST(FileWatcher, StopEndsTheTaskAndMissingFolderFailsToStart) {
    test_support::ScopedLogCapture capture({&app::target_logger(fw::kFileWatcherLogTarget)});
    {
        Watched w;
        EXPECT_TRUE(w.watcher->request_stop());
        EXPECT_TRUE(w.watcher->wait_stopped(5s));
        // Only the first request reports that it stopped something; a repeat is harmless and
        // returns false.
        EXPECT_FALSE(w.watcher->request_stop());
    }
    const auto lines = capture.lines();
    // Guards the accesses to the front, the back and the second-last line below.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(lines.front(), testing::StartsWith("info Starting responsive file watcher for repository: "));
    EXPECT_THAT(lines, testing::Contains("info Responsive watcher is active."));
    EXPECT_THAT(lines, testing::Contains("info File watcher received stop signal."));
    EXPECT_EQ(lines[lines.size() - 2], "info File watcher has shut down.");
    EXPECT_EQ(lines.back(), "info Responsive file watcher task terminated");

    capture.clear();
    auto [tx, rx] = sm::make_state_signal_channel();
    test_support::TempDir dir{"watch"};
    // A missing folder does not make start itself fail: it still returns a watcher, whose task
    // then logs the error and ends.
    auto watcher = fw::FileWatcher::start((dir.path() / "missing").string(), std::move(tx), {});
    EXPECT_TRUE(watcher->wait_stopped(5s));
    EXPECT_THAT(capture.lines(),
                testing::ElementsAre(testing::StartsWith("info Starting responsive file watcher"),
                                     "error Responsive file watcher task failed: Failed to watch " +
                                         (dir.path() / "missing").string() + ": No such file or directory",
                                     "info Responsive file watcher task terminated"));
    EXPECT_FALSE(rx.try_recv().has_value());
}

// The system's limit on inotify watches is reached inside a repository (the adder fails with
// ENOSPC for one folder, as inotify_add_watch does at fs.inotify.max_user_watches): the page is
// told once for that repository, a watcher started on it again tells nothing more, and the
// folders that are watched still signal.
TEST(FileWatcher, AtTheWatchLimitThePageIsToldOncePerRepositoryAndWatchedFoldersStillSignal) {
    test_support::TempRepo repo;
    repo.commit_file("watched/a.txt", "a\n", "first");
    repo.commit_file("unwatched/b.txt", "b\n", "second");
    // Atomic because the adder may be called from the watcher's thread while the test reads the
    // count.
    std::atomic<int> refused{0};
    fw::set_add_watch([&](int fd, const char* path, std::uint32_t mask) {
        if (fs::path(path).filename() == "unwatched") {
            ++refused;
            // Returns -1 with errno set, just as the system call does, so the watcher takes its
            // usual error path.
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    });
    // The installed adder refers to the local counter. This guard is declared after the counter,
    // so it removes the adder first, also when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { fw::set_add_watch(nullptr); }
    } restore;

    // Empties the channel, appending notice texts to `notices` and returning how many RepoState
    // signals it took. Other backend events are passed over.
    auto notices_and_states = [](sm::StateReceiver& rx, std::vector<std::string>& notices) {
        std::size_t states = 0;
        while (auto s = rx.try_recv()) {
            if (auto* e = std::get_if<sm::state_signal::BackendEvent>(&*s)) {
                if (auto* n = std::get_if<shared_contracts::backend_event::Notice>(&e->event)) notices.push_back(n->message);
            } else {
                states += std::holds_alternative<sm::state_signal::RepoState>(*s);
            }
        }
        return states;
    };
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first watcher" : "the repository watched again");
        // Each start gets a new channel, so the second round's lack of a notice cannot be the
        // first round's message already read.
        auto [tx, rx] = sm::make_state_signal_channel();
        auto watcher = fw::FileWatcher::start(repo.path().string(), std::move(tx), {});
        ASSERT_TRUE(watcher->wait_active(test_support::kHangGuard));
        std::vector<std::string> notices;
        // Read right after activation, so the notice must have been sent before the watcher
        // reports itself active.
        notices_and_states(rx, notices);
        EXPECT_EQ(notices, start == 0 ? std::vector<std::string>{fw::watch_limit_notice(repo.path().string())}
                                      : std::vector<std::string>{});
        write_file(repo.path() / "watched" / "a.txt", "changed\n");
        std::size_t states = 0;
        // Each poll empties the channel, so the count has to add up across polls. One signal is
        // enough, as an edit this soon after activation may get only the trailing one.
        ASSERT_TRUE(test_support::eventually([&] { return (states += notices_and_states(rx, notices)) >= 1; }));
        EXPECT_EQ(notices.size(), start == 0 ? 1u : 0u);
        EXPECT_TRUE(watcher->request_stop());
        EXPECT_TRUE(watcher->wait_stopped(test_support::kHangGuard));
    }
    // One refusal per start: the second watcher met the limit too and kept silent, and neither
    // tried the folder again.
    EXPECT_EQ(refused.load(), 2);
    EXPECT_THAT(fw::watch_limit_notice("/r"), testing::HasSubstr("may not appear until it refreshes"));
    EXPECT_THAT(fw::watch_limit_notice("/r"), testing::HasSubstr("fs.inotify.max_user_watches"));
}
