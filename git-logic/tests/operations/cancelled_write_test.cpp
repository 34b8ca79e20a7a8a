// A cancellation that arrives while an operation writes the working tree stops the write after
// the file that landed, puts back everything written and reports the run as Cancelled: HEAD, the
// branches, the index (`git ls-files -s`), the status and every file are as before, and no lock
// is left. The cancellation is sent through the runner's one-shot after the first file landed,
// and that file's write waits until the runner has set the flag, so it is always seen mid-write.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git_logic/worktree/write_cancellation.hpp"
#include "operation_run_support.hpp"

using namespace operation_run;
using test_support::TempRepo;

namespace {

constexpr int kFiles = 12;

std::string name_of(int i) { return "d/f" + std::to_string(i) + ".txt"; }

// main: d/f0..f11 and gone.txt; "other": every d/ file changed, gone.txt removed, new/n.txt added.
void two_branches(const TempRepo& repo) {
    for (int i = 0; i < kFiles; ++i) repo.write_file(name_of(i), "main " + std::to_string(i) + "\n");
    repo.write_file("gone.txt", "gone\n");
    repo.commit_all("main");
    repo.branch("other");
    repo.checkout("other");
    for (int i = 0; i < kFiles; ++i) repo.write_file(name_of(i), "other " + std::to_string(i) + "\n");
    repo.remove_file("gone.txt");
    repo.write_file("new/n.txt", "n\n");
    repo.commit_all("other");
    repo.checkout("main");
}

struct Case {
    const char* name;
    std::function<void(const TempRepo&)> build;
    sc::RepositoryCommand command;
};

std::vector<Case> cases() {
    return {
        {"switch", two_branches, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}}},
        {"create and switch", two_branches,
         rc::CreateBranch{{"created", sc::BranchRef("refs/heads/other"), true}}},
        {"fast-forward of the checked-out branch",
         [](const TempRepo& repo) {
             two_branches(repo);
             repo.git({"merge", "-q", "--ff-only", "other"});
             repo.git({"reset", "-q", "--hard", "HEAD~1"});
         },
         rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/other")}}},
        {"discard all",
         [](const TempRepo& repo) {
             two_branches(repo);
             for (int i = 0; i < kFiles; ++i) repo.write_file(name_of(i), "edited " + std::to_string(i) + "\n");
             repo.write_file("untracked.txt", "mine\n");
         },
         rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}},
        {"discard of chosen files",
         [](const TempRepo& repo) {
             two_branches(repo);
             for (int i = 0; i < kFiles; ++i) repo.write_file(name_of(i), "edited " + std::to_string(i) + "\n");
         },
         rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{{name_of(0), name_of(1), name_of(2)}}}}},
        {"abort of a merge",
         [](const TempRepo& repo) {
             two_branches(repo);
             repo.write_file("d/f0.txt", "main again\n");
             repo.commit_all("main again");
             EXPECT_NE(repo.git_result({"merge", "-q", "--no-edit", "other"}).exit_code, 0);
         },
         rc::AbortExternalOperation{}},
    };
}

// While it lives, the first file of a write that landed waits there until the cancellation sent
// through the runner has set the operation's flag.
struct CancelAtFirstFile {
    explicit CancelAtFirstFile(Harness& h) {
        git_logic::worktree::write_cancellation_test_hooks().before_check =
            [this, &h](std::size_t landed, std::string_view, git_logic::worktree::WriteCancellation cancel) {
                if (landed == 0 || cancel == nullptr || sent.exchange(true)) return;
                h.cancel();
                cancel->wait_until_set();
            };
    }
    ~CancelAtFirstFile() { git_logic::worktree::write_cancellation_test_hooks().before_check = {}; }
    std::atomic<bool> sent{false};
};

}  // namespace

TEST(CancelledWrite, PutsBackWhatItWroteAndIsReportedCancelled) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.build(h.repo);
        const std::string before = write_ops_test::repository_view(h.repo);
        const std::string state_before = state_files(h.repo);
        CancelAtFirstFile hook(h);
        const CommandRun run = run_command(h, c.command);
        EXPECT_TRUE(hook.sent) << "no file of the write landed";
        EXPECT_EQ(run.result, Result<RunOutcome>(RunOutcome::Cancelled))
            << (run.result ? "" : run.result.error().display());
        EXPECT_EQ(write_ops_test::repository_view(h.repo), before);
        EXPECT_EQ(state_files(h.repo), state_before);
        EXPECT_FALSE(std::filesystem::exists(h.repo.git_dir() / "index.lock"));
    }
}

// Without a cancellation the same writes finish: the hook alone changes nothing.
TEST(CancelledWrite, AWriteNotCancelledFinishes) {
    Harness h;
    two_branches(h.repo);
    std::atomic<std::size_t> checks{0};
    git_logic::worktree::write_cancellation_test_hooks().before_check =
        [&](std::size_t, std::string_view, git_logic::worktree::WriteCancellation) { ++checks; };
    const CommandRun run = run_command(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
    git_logic::worktree::write_cancellation_test_hooks().before_check = {};
    EXPECT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/other");
    EXPECT_EQ(h.repo.status_porcelain(), "");
    // After the removal, after each written file, and once more before the index.
    EXPECT_EQ(checks, static_cast<std::size_t>(1 + kFiles + 1 + 1));
}
