// Filter processes as git runs them, against git on twins: one registry per operation that clean
// and smudge share, a process that exits started again for the next file; a filter that breaks,
// stalls or answers wrongly never hangs the operation (each run under a hang guard), fails only
// its file (a required one fails the operation, which puts everything back), and is ended and
// reaped; a cancellation ends a wait on a filter.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "../operations/filter_process_script.hpp"
#include "filter_test_util.hpp"
#include "git_logic/filters/filter_command.hpp"
#include "hang_guard.hpp"

using namespace commit_ops_test;
using namespace filter_test;
namespace fs = std::filesystem;


// A process that exits after each file it answers: the next file finds it gone and is written as
// stored, the one after it starts it again (git's P:line1 line2 P:line3 line4).
TEST(FilterProcesses, AProcessThatExitsIsStartedAgainForTheFileAfterAsGitDoes) {
    Harness h;
    const std::vector<std::string> files{"f1.t", "f2.t", "f3.t", "f4.t"};
    build_filtered_branch(h.repo, files);
    const fs::path script = write_process_filter(h.repo.git_dir());
    h.repo.git({"config", "filter.p.process", process_filter_command(script, "once")});
    Twin twin(h.repo);

    auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
    ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    const auto git = twin.repo().git_result({"switch", "-q", "other"});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    EXPECT_EQ(contents(h.repo, files), contents(twin.repo(), files));
    EXPECT_EQ(contents(h.repo, files), "f1.t: P:line1\nf2.t: line2\nf3.t: P:line3\nf4.t: line4\n");
    EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
}

// Discard All reads the files through the clean side and writes them back through the smudge
// side: one process serves both, as in git.
TEST(FilterProcesses, DiscardAllStartsOneProcessForCleanAndSmudge) {
    Harness h;
    const fs::path script = write_process_filter(h.repo.git_dir());
    const fs::path starts = h.repo.git_dir() / "filter-starts";
    h.repo.git({"config", "filter.p.process", "echo started >> '" + starts.string() + "'; " +
                                                  process_filter_command(script)});
    h.repo.write_file(".gitattributes", "*.t filter=p\n");
    for (const char* file : {"a.t", "b.t", "d/c.t"}) h.repo.write_file(file, std::string("P:") + file + "\n");
    h.repo.commit_all("filtered files");
    fs::remove(starts);
    // Edits of the same size: only their cleaned content tells that they changed.
    h.repo.write_file("a.t", "P:x.t\n");
    h.repo.write_file("d/c.t", "P:d/x.t\n");

    auto run = run_operation(h, rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}});
    ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    EXPECT_EQ(h.repo.read_file("a.t"), "P:a.t\n");
    EXPECT_EQ(h.repo.read_file("d/c.t"), "P:d/c.t\n");
    EXPECT_EQ(write_ops_test::file_bytes(starts), "started\n");
    EXPECT_EQ(h.repo.status_porcelain(), "");
}


// Each misbehaviour, optional and required, on a switch: as git where git ends; a required
// filter that fails fails the switch, and everything is as it was before.
TEST(FilterProcesses, AFilterThatBreaksOrAnswersWronglyFailsItsFileAndNeverHangs) {
    struct Case {
        const char* name;
        const char* mode;
        bool required;
        bool fails;  // the switch fails (git's does too)
    };
    const std::vector<Case> cases{
        {"breaks in the middle of a file", "break", false, false},
        {"breaks in the middle of a file, required", "break", true, true},
        {"answers the handshake wrongly and sleeps", "handshake", false, false},
        {"answers the handshake wrongly and sleeps, required", "handshake", true, true},
        {"exits after one file", "once", false, false},
        {"answers status=error", "refuse", false, false},
        {"answers status=error, required", "refuse", true, true},
        {"answers status=abort", "abort", false, false},
        {"answers status=abort, required", "abort", true, true},
        {"delays every file", "delay", false, false},
        {"delays every file, required", "delay", true, false},
    };
    const std::vector<std::string> files{"a.t", "f.t", "g.t"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        build_filtered_branch(h.repo, files);
        const fs::path script = write_process_filter(h.repo.git_dir());
        h.repo.git({"config", "filter.p.process", process_filter_command(script, c.mode)});
        if (c.required) h.repo.git({"config", "filter.p.required", "true"});
        Twin twin(h.repo);
        const RepositoryState before(h.repo, files);
        const fs::path pids = h.repo.git_dir() / "filter-pids";

        OperationRun run{RunOutcome::Completed, {}, {}, {}};
        {
            const HangGuard guard(std::string("the switch with a filter that ") + c.name);
            const write_ops_test::ScopedEnvironment env(
                {{"STRAVEL_FILTER_PIDS", pids.string()}, {"STRAVEL_FILTER_LOG", (h.repo.git_dir() / "ours.log").string()}});
            run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
        }
        EXPECT_EQ(left_running(pids), std::vector<std::string>{}) << "a filter process was left";
        test_support::ProcessResult git;
        {
            const HangGuard guard(std::string("git's switch with a filter that ") + c.name);
            const write_ops_test::ScopedEnvironment env({{"STRAVEL_FILTER_LOG", (h.repo.git_dir() / "git.log").string()}});
            git = twin.repo().git_result({"switch", "-q", "other"});
        }
        // The process was told what git tells it of each file (its blob; whether it may delay).
        EXPECT_EQ(sorted_lines(h.repo.git_dir() / "ours.log"), sorted_lines(h.repo.git_dir() / "git.log"));
        if (std::string_view(c.mode) == "delay") EXPECT_EQ(sorted_lines(h.repo.git_dir() / "git.log").size(), 6u);
        if (c.fails) {
            EXPECT_NE(git.exit_code, 0) << "git took it";
            ASSERT_FALSE(run.result) << "the switch was taken";
            EXPECT_NE(error_text(run.result).find(": smudge filter p failed"), std::string::npos)
                << error_text(run.result);
            EXPECT_EQ(RepositoryState(h.repo, files), before);
            continue;
        }
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        ASSERT_EQ(git.exit_code, 0) << git.err;
        EXPECT_EQ(RepositoryState(h.repo, files), RepositoryState(twin.repo(), files));
    }
}

// A filter that stops answering (a process after its handshake, a one-shot smudge or clean
// command that sleeps): the operation waits until it is cancelled, then ends the filter, puts
// everything back and ends Cancelled. No process is left.
TEST(FilterProcesses, ACancellationEndsAWaitOnAFilter) {
    struct Case {
        const char* name;
        bool commit;  // a commit of the working tree (clean) rather than a switch (smudge)
        bool process;
    };
    const std::vector<Case> cases{
        {"a switch waiting on a process", false, true},
        {"a switch waiting on a smudge command", false, false},
        {"a commit waiting on a process", true, true},
        {"a commit waiting on a clean command", true, false},
    };
    const std::vector<std::string> files{"a.t", "f.t"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        build_filtered_branch(h.repo, files);
        if (c.commit) {
            h.repo.checkout("other");
            h.repo.write_file("a.t", "changed\n");
        }
        const RepositoryState before(h.repo, files);  // git's own status would wait on the filter too
        const fs::path fifo = h.repo.git_dir() / "filter-waits";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const fs::path script = write_process_filter(h.repo.git_dir());
        const std::string stalls = "echo $$ > '" + fifo.string() + "'; exec sleep 1000";
        if (c.process) {
            h.repo.git({"config", "filter.p.process", process_filter_command(script, "stall '" + fifo.string() + "'")});
        } else {
            h.repo.git({"config", c.commit ? "filter.p.clean" : "filter.p.smudge", stalls});
        }

        const HangGuard guard(c.name);
        sc::RepositoryCommand command = rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}};
        if (c.commit)
            command = rc::StageAndCommit{{sc::CommitMessage{"commit", std::nullopt}, {whole("a.t")}}};
        h.metadata = make_operation_metadata(sc::operation_type_of(command));
        EXPECT_TRUE(h.metadata.is_cancellable);
        auto setup = h.setup();
        setup.commit_cache = git_logic::history::make_commit_cache();
        auto task = spawn_operation(std::move(command), std::move(setup));
        std::string pid;
        std::getline(std::ifstream(fifo), pid);  // the filter has the file and stalls
        ASSERT_FALSE(pid.empty());
        h.cancel();
        auto joined = task.join();
        ASSERT_TRUE(joined.has_value());
        // Cancelled, as the user asked, not a failure: everything was put back.
        ASSERT_TRUE(*joined) << error_text(*joined);
        EXPECT_EQ(**joined, RunOutcome::Cancelled) << "the operation ended as if the filter had answered";
        EXPECT_FALSE(fs::exists(fs::path("/proc") / pid)) << "the filter was left running";
        h.repo.git({"config", "--remove-section", "filter.p"});
        EXPECT_EQ(RepositoryState(h.repo, files), before);
        EXPECT_FALSE(fs::exists(h.repo.git_dir() / "index.lock"));
        // While it waited, the operation said which file it was filtering.
        std::vector<std::string> labels;
        for (const auto& status : h.drain_statuses()) {
            const auto* busy = std::get_if<sc::processor_status::Busy>(&status);
            if (busy == nullptr || !busy->progress) continue;
            if (const auto* m = std::get_if<sc::progress_step::Message>(&busy->progress->step)) labels.push_back(m->label);
        }
        EXPECT_NE(std::find(labels.begin(), labels.end(), "Filtering 'a.t'"), labels.end());
    }
}

// A filter that answers without end (a one-shot smudge command, a process): what it sends for a
// file is bounded, past the bound it is stopped and the file fails (a required filter fails the
// switch, and nothing of it stays). Each run under a hang guard.
TEST(FilterProcesses, AFilterThatAnswersWithoutEndIsStoppedAtTheBound) {
    struct Case {
        const char* name;
        bool process;
    };
    const std::vector<std::string> files{"a.t", "f.t"};
    git_logic::filters::set_filter_output_limit_for_tests(std::uint64_t{1} << 20);
    for (const Case c : {Case{"a smudge command", false}, Case{"a process", true}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        build_filtered_branch(h.repo, files);
        const fs::path script = write_process_filter(h.repo.git_dir());
        if (c.process) h.repo.git({"config", "filter.p.process", process_filter_command(script, "endless")});
        else h.repo.git({"config", "filter.p.smudge", "cat > /dev/null; exec yes"});
        h.repo.git({"config", "filter.p.required", "true"});
        const RepositoryState before(h.repo, files);
        OperationRun run{RunOutcome::Completed, {}, {}, {}};
        {
            const HangGuard guard(std::string("a switch with ") + c.name + " that answers without end");
            run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
        }
        ASSERT_FALSE(run.result) << "the switch was taken";
        EXPECT_NE(error_text(run.result).find(": smudge filter p failed"), std::string::npos) << error_text(run.result);
        EXPECT_EQ(RepositoryState(h.repo, files), before);
    }
    git_logic::filters::set_filter_output_limit_for_tests(std::nullopt);
}
