// Whose registry of filter processes a filter runs in: a status scan starts one process (one a
// walk worker), as git starts one, not one a file; a read running while an operation waits on a
// filter never uses the operation's registry (the operation's cancel does not stop the read's
// filter, and the operation's progress does not name the read's files); a read's filter that
// never answers ends with the read's own cancel. Every wait is on an event, under a hang guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../operations/filter_process_script.hpp"
#include "filter_test_util.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "hang_guard.hpp"

using namespace commit_ops_test;
using namespace filter_test;
namespace fs = std::filesystem;
namespace status = git_logic::status;

namespace {

// Every file's modification time moved, its content kept: the scan must read each one again.
void make_stat_dirty(const test_support::TempRepo& repo, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        const fs::path path = repo.path() / file;
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << file;
    }
}

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

std::vector<std::string> progress_labels(const std::vector<sc::ProcessorStatus>& statuses) {
    std::vector<std::string> labels;
    for (const auto& status : statuses) {
        const auto* busy = std::get_if<sc::processor_status::Busy>(&status);
        if (busy == nullptr || !busy->progress) continue;
        if (const auto* m = std::get_if<sc::progress_step::Message>(&busy->progress->step)) labels.push_back(m->label);
    }
    return labels;
}

}  // namespace

// 100 stat-dirty files under a long-running filter: git's status starts it once; so does our
// scan on one thread, and on many at most once a walk worker.
TEST(FilterRegistries, AStatusScanStartsOneProcessNotOneAFile) {
    Harness h;
    const fs::path script = write_process_filter(h.repo.git_dir());
    const fs::path starts = h.repo.git_dir() / "filter-starts";
    h.repo.git({"config", "filter.p.process", "echo started >> '" + starts.string() + "'; " + process_filter_command(script)});
    h.repo.write_file(".gitattributes", "*.t filter=p\n");
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) {
        files.push_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".t");
        h.repo.write_file(files.back(), "P:line " + std::to_string(i) + "\n");
    }
    h.repo.commit_all("filtered files");
    make_stat_dirty(h.repo, files);
    Twin twin(h.repo);

    fs::remove(starts);
    const auto git = twin.repo().git_result({"status", "--porcelain"});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    EXPECT_EQ(git.out, "");
    EXPECT_EQ(line_count(starts), 1u) << "git's own count";

    struct Case {
        unsigned threads;
        std::size_t most_starts;
    };
    for (const Case c : {Case{1, 1}, Case{4, 4}}) {
        SCOPED_TRACE(c.threads);
        make_stat_dirty(h.repo, files);
        fs::remove(starts);
        status::WorkingTreeStatusOptions options;
        options.thread_count = c.threads;
        std::optional<Result<std::vector<sc::ChangedFile>>> scanned;
        {
            const HangGuard guard("the status scan");
            scanned = status::compute_working_tree_status(h.repo.path().string(), options);
        }
        ASSERT_TRUE(*scanned) << scanned->error();
        EXPECT_EQ((*scanned)->size(), 0u) << (*scanned)->front().path;
        EXPECT_GE(line_count(starts), 1u);
        EXPECT_LE(line_count(starts), c.most_starts);
    }
}

// A switch waits on its smudge filter while a status scan of the same working tree runs the
// clean filter of another driver. Cancelling the switch leaves the scan's filter alone, and the
// switch's progress never names the scan's file.
TEST(FilterRegistries, AReadDuringAnOperationUsesItsOwnRegistry) {
    Harness h;
    h.repo.write_file(".gitattributes", "*.q filter=q\n");
    h.repo.write_file("r.q", "P:line\n");
    h.repo.git({"config", "filter.q.clean", "sed 's/^P://'"});
    h.repo.commit_all("a file the read cleans");
    h.repo.branch("other");
    h.repo.checkout("other");
    h.repo.write_file(".gitattributes", "*.q filter=q\n*.t filter=p\n");
    h.repo.write_file("a.t", "line1\n");
    h.repo.commit_all("a file the switch smudges");
    h.repo.checkout("main");
    // The files' stat data recorded in an index written seconds after them: no file is racily
    // clean, and only the read cleans r.q (once made stat-dirty below), the switch's own check
    // finding its record good.
    for (const char* file : {".gitattributes", "r.q"}) {
        const timespec times[2] = {{1100000000, 0}, {1100000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (h.repo.path() / file).c_str(), times, 0), 0) << file;
    }
    h.repo.git({"update-index", "-q", "--refresh"});

    const fs::path op_waits = h.repo.git_dir() / "op-waits";
    const fs::path read_waits = h.repo.git_dir() / "read-waits";
    const fs::path read_goes = h.repo.git_dir() / "read-goes";
    for (const fs::path& fifo : {op_waits, read_waits, read_goes}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    h.repo.git({"config", "filter.p.smudge", "echo $$ > '" + op_waits.string() + "'; exec sleep 1000"});
    h.repo.git({"config", "filter.q.clean", "sed 's/^P://'; echo started > '" + read_waits.string() + "'; read go < '" +
                                                read_goes.string() + "'"});

    const HangGuard guard("a read during an operation");
    const sc::RepositoryCommand command = rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}};
    h.metadata = make_operation_metadata(sc::operation_type_of(command));
    auto setup = h.setup();
    setup.commit_cache = git_logic::history::make_commit_cache();
    auto task = spawn_operation(command, std::move(setup));
    std::string pid;
    std::getline(std::ifstream(op_waits), pid);  // the switch waits on its filter
    ASSERT_FALSE(pid.empty());
    make_stat_dirty(h.repo, {"r.q"});  // now the read must clean it

    auto read = std::async(std::launch::async, [&] {
        status::WorkingTreeStatusOptions options;
        options.thread_count = 1;
        return status::compute_working_tree_status(h.repo.path().string(), options);
    });
    std::string started;
    std::getline(std::ifstream(read_waits), started);  // the read's filter has the file
    EXPECT_EQ(started, "started");

    h.cancel();
    auto joined = task.join();
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(*joined) << error_text(*joined);
    EXPECT_EQ(**joined, RunOutcome::Cancelled);
    // The read's filter is still there to be let go (a filter the cancel stopped reads nothing).
    const int go = ::open(read_goes.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(go, 0) << "the operation's cancel stopped the read's filter";
    if (go >= 0) {
        EXPECT_EQ(::write(go, "go\n", 3), 3);
        ::close(go);
    }
    auto scanned = read.get();
    ASSERT_TRUE(scanned) << scanned.error();
    // (What the switch had written when the read ran may show; the read's own file is clean.)
    for (const sc::ChangedFile& file : *scanned) EXPECT_NE(file.path, "r.q") << "the read's file was not cleaned";
    for (const std::string& label : progress_labels(h.drain_statuses()))
        EXPECT_EQ(label.find("r.q"), std::string::npos) << label;
}

// A read's clean filter that never answers: the read's own cancel ends the wait and the filter.
TEST(FilterRegistries, AReadsFilterThatNeverAnswersEndsWithTheReadsCancel) {
    struct Case {
        const char* name;
        bool process;
    };
    for (const Case c : {Case{"a clean command", false}, Case{"a process", true}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitattributes", "*.q filter=q\n");
        h.repo.write_file("r.q", "line\n");
        h.repo.commit_all("a filtered file");
        make_stat_dirty(h.repo, {"r.q"});
        const fs::path waits = h.repo.git_dir() / "read-waits";
        ASSERT_EQ(::mkfifo(waits.c_str(), 0600), 0);
        const fs::path script = write_process_filter(h.repo.git_dir());
        if (c.process) h.repo.git({"config", "filter.q.process", process_filter_command(script, "stall '" + waits.string() + "'")});
        else h.repo.git({"config", "filter.q.clean", "echo $$ > '" + waits.string() + "'; exec sleep 1000"});

        const HangGuard guard(std::string("a read waiting on ") + c.name);
        std::atomic<bool> cancelled{false};
        auto read = std::async(std::launch::async, [&] {
            status::WorkingTreeStatusOptions options;
            options.filter_waiting.cancelled = [&cancelled] { return cancelled.load(); };
            return status::compute_working_tree_status(h.repo.path().string(), options);
        });
        std::string pid;
        std::getline(std::ifstream(waits), pid);  // the filter has the file and stalls
        ASSERT_FALSE(pid.empty());
        cancelled = true;
        (void)read.get();  // it ends; what it says of the file is not asked
        EXPECT_FALSE(fs::exists(fs::path("/proc") / pid)) << "the filter was left running";
    }
}
