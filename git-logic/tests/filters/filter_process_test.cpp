// Long-running filter processes as git runs them, against git on twins: one registry per
// operation that clean and smudge share, a process that exits started again for the next file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "../operations/filter_process_script.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

namespace {

// main with `files` (one line each, "line<n>"), "other" with every line changed and the
// attribute `*.t filter=p`; the driver configured afterwards.
void build_filtered_branch(const test_support::TempRepo& repo, const std::vector<std::string>& files) {
    repo.write_file("base.txt", "base\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    repo.write_file(".gitattributes", "*.t filter=p\n");
    for (std::size_t i = 0; i < files.size(); ++i) repo.write_file(files[i], "line" + std::to_string(i + 1) + "\n");
    repo.commit_all("filtered");
    repo.checkout("main");
}

std::string contents(const test_support::TempRepo& repo, const std::vector<std::string>& files) {
    std::string out;
    for (const std::string& file : files) out += file + ": " + repo.read_file(file);
    return out;
}

}  // namespace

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
