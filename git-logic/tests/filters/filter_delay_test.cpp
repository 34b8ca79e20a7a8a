// Delayed smudges, against git on twins with t0021's set-ups (the filter script's "t0021" mode
// delays as git's rot13 filter does): every file is sent before any delayed one is fetched, a
// file made available on a later list arrives filtered, a list that names a file never delayed
// is the filter's error and ends the waiting, and what is never made available fails its file
// (for a required filter, the switch, with everything put back). Each run under a hang guard.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../operations/filter_process_script.hpp"
#include "filter_test_util.hpp"
#include "hang_guard.hpp"

using namespace commit_ops_test;
using namespace filter_test;
namespace fs = std::filesystem;

namespace {

struct DelayCase {
    const char* name;
    const char* mode;  // of the filter script
    std::vector<std::string> files;
    bool required;
    // Where git leaves a file out (it was never made available): ours fails the switch when the
    // filter is required, and otherwise writes it as stored.
    std::vector<std::string> never_available;
};

struct Runs {
    OperationRun ours{RunOutcome::Completed, {}, {}, {}};
    test_support::ProcessResult git;
};

Runs switch_both(Harness& h, const Twin& twin, const std::string& what) {
    Runs runs;
    {
        const HangGuard guard("our switch " + what);
        runs.ours = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
    }
    {
        const HangGuard guard("git's switch " + what);
        runs.git = twin.repo().git_result({"switch", "-q", "other"});
    }
    return runs;
}

std::vector<std::string> without(const std::vector<std::string>& files, const std::vector<std::string>& left_out) {
    std::vector<std::string> kept;
    for (const std::string& file : files)
        if (std::find(left_out.begin(), left_out.end(), file) == left_out.end()) kept.push_back(file);
    return kept;
}

}  // namespace

TEST(FilterDelays, DelayedFilesAreFetchedAsGitFetchesThem) {
    const std::vector<DelayCase> cases{
        // t0021's test-delay20.a: available only on the second list.
        {"available on the second list", "t0021", {"plain.a", "test-delay10.a", "test-delay11.a", "test-delay20.a"}, false, {}},
        {"available on the second list, required", "t0021", {"plain.a", "test-delay10.a", "test-delay20.a"}, true, {}},
        // t0021's missing-delay.a and invalid-delay.a: "unfiltered" is listed though never
        // delayed, missing-delay.a is never listed.
        {"a list names a file never delayed", "t0021", {"invalid-delay.a", "missing-delay.a", "unfiltered"}, false,
         {"missing-delay.a"}},
        {"a list names a file never delayed, required", "t0021", {"invalid-delay.a", "missing-delay.a", "unfiltered"},
         true, {"missing-delay.a"}},
        {"every list names one unknown file", "unknown", {"x.a", "y.a"}, false, {"x.a", "y.a"}},
        {"every list names one unknown file, required", "unknown", {"x.a", "y.a"}, true, {"x.a", "y.a"}},
        // git takes one list as a set of paths.
        {"a list names each file twice", "twice", {"x.a", "y.a", "z.a"}, false, {}},
        {"a list names each file twice, required", "twice", {"x.a", "y.a", "z.a"}, true, {}},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        build_filtered_branch(h.repo, c.files, "*.a");
        const fs::path script = write_process_filter(h.repo.git_dir());
        h.repo.git({"config", "filter.p.process", process_filter_command(script, c.mode)});
        if (c.required) h.repo.git({"config", "filter.p.required", "true"});
        Twin twin(h.repo);
        const RepositoryState before(h.repo, c.files);
        const fs::path pids = h.repo.git_dir() / "filter-pids";
        Runs runs;
        {
            const write_ops_test::ScopedEnvironment env({{"STRAVEL_FILTER_PIDS", pids.string()}});
            runs = switch_both(h, twin, c.name);
        }
        EXPECT_EQ(left_running(pids), std::vector<std::string>{}) << "a filter process was left";
        ASSERT_EQ(runs.git.exit_code, 0) << runs.git.err;
        for (const std::string& file : c.never_available) {
            EXPECT_NE(runs.git.err.find("'" + file + "' was not filtered properly"), std::string::npos) << runs.git.err;
            EXPECT_FALSE(fs::exists(twin.repo().path() / file)) << "git wrote " << file;
        }
        if (!c.never_available.empty() && c.required) {
            // git leaves the file out and says the switch worked; a required filter that never
            // delivers a file fails ours, and nothing of it stays.
            ASSERT_FALSE(runs.ours.result) << "the switch was taken";
            EXPECT_NE(error_text(runs.ours.result).find("smudge filter p failed"), std::string::npos)
                << error_text(runs.ours.result);
            EXPECT_EQ(RepositoryState(h.repo, c.files), before);
            EXPECT_FALSE(fs::exists(h.repo.git_dir() / "index.lock"));
            continue;
        }
        ASSERT_EQ(runs.ours.result, RunOutcome::Completed) << error_text(runs.ours.result);
        const std::vector<std::string> delivered = without(c.files, c.never_available);
        EXPECT_EQ(contents(h.repo, delivered), contents(twin.repo(), delivered));
        for (const std::string& file : delivered)
            if (file.ends_with(".a")) EXPECT_EQ(h.repo.read_file(file).substr(0, 2), "P:") << file << " was not smudged";
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(h.repo.head(), twin.repo().head());
        // What never came is written as it is stored (git leaves the file out).
        for (const std::string& file : c.never_available)
            EXPECT_EQ(h.repo.read_file(file), h.repo.git_result({"show", "other:" + file}).out) << file;
        if (c.never_available.empty()) EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
    }
}
