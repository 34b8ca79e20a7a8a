// What a long-running filter process is told of each file it smudges (the key lines after
// "command=smudge": pathname, ref, treeish, blob, in git's order), operation by operation,
// against the git command each stands for on a twin. The test filter logs every smudge request
// as it came; the two logs must be the same, but for the blob of a conflicted file, whose markers
// are labelled our way: each side must name its own merge result there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../operations/filter_process_script.hpp"
#include "../operations/replay_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace rc = shared_contracts::repository_command;
using replay_test::Decide;
using test_support::TempRepo;

// base: `*.t filter=p`, a.t and b.t. main moves a.t on; "other" (from base) changes a.t and adds
// c.t; "side" (from main) adds d.t; "ahead" (from main) changes b.t.
struct Fixture {
    TempRepo repo;
    std::string other, side;

    Fixture() {
        repo.write_file(".gitattributes", "*.t filter=p\n");
        repo.write_file("a.t", "a\n");
        repo.write_file("b.t", "b\n");
        repo.commit_all("base");
        repo.branch("other");
        repo.write_file("a.t", "main\n");
        repo.commit_all("main");
        repo.branch("side");
        repo.branch("ahead");
        repo.checkout("other");
        repo.write_file("a.t", "other\n");
        repo.write_file("c.t", "c\n");
        other = repo.commit_all("other");
        repo.checkout("side");
        repo.write_file("d.t", "d\n");
        side = repo.commit_all("side");
        repo.checkout("ahead");
        repo.write_file("b.t", "ahead\n");
        repo.commit_all("ahead");
        repo.checkout("main");
        const fs::path script = write_process_filter(repo.git_dir());
        repo.git({"config", "filter.p.process", process_filter_command(script)});
    }
};

// The requests logged, in the order of their paths (which file is written first is not what is
// compared: merged files go before conflicted ones here, in index order for git).
std::string log_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        const auto path = [](const std::string& l) { return l.substr(0, l.find(' ', l.find("pathname="))); };
        return path(a) < path(b);
    });
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
}

// `log` with the blob id `conflicted` (a file with conflict markers, ours or git's) named so.
std::string with_conflicted_blob(std::string log, const std::string& conflicted) {
    if (conflicted.empty()) return log;
    for (std::size_t at = log.find(conflicted); at != std::string::npos; at = log.find(conflicted, at))
        log.replace(at, conflicted.size(), "<a.t with markers>");
    return log;
}

struct Case {
    const char* name;
    std::function<void(const Fixture&)> setup;  // after the fixture, on both twins
    std::function<sc::RepositoryCommand(const Fixture&)> ours;
    std::function<Decide(const TempRepo&, std::string& conflicted)> decide;  // at the pauses
    // git's commands on the twin; `conflicted` is read after the first when set (a conflict).
    std::vector<std::vector<std::string>> git;
    bool conflict = false;
};

sc::RepositoryCommand switch_to(std::string ref) { return rc::SwitchWorkspaceBranch{{sc::BranchRef(std::move(ref))}}; }

void edit_a_and_b(const Fixture& f) {
    f.repo.write_file("a.t", "P:staged\n");
    f.repo.git({"add", "a.t"});
    f.repo.write_file("a.t", "P:edited\n");
    f.repo.write_file("b.t", "P:edited\n");
}

}  // namespace

TEST(CheckoutMetadata, AFilterProcessIsToldWhatGitTellsOfEachFile) {
    const auto pick = [](std::string id) {
        return [id = std::move(id)](const Fixture& f) {
            return replay_test::cherry_pick({id == "other" ? f.other : f.side}, "refs/heads/main");
        };
    };
    const std::vector<Case> cases{
        {"switch to a branch (git switch)", {}, [](const Fixture&) { return switch_to("refs/heads/other"); }, {},
         {{"switch", "-q", "other"}}},
        {"switch to a branch only a remote has (git switch's guess)",
         [](const Fixture& f) {
             f.repo.git({"remote", "add", "origin", f.repo.path().string()});
             f.repo.git({"fetch", "-q", "origin"});
             f.repo.git({"branch", "-D", "other"});
         },
         [](const Fixture&) { return switch_to("refs/remotes/origin/other"); }, {}, {{"switch", "-q", "other"}}},
        {"create a branch from another and switch to it (git switch -c)", {},
         [](const Fixture&) {
             return rc::CreateBranch{{"made", sc::BranchRef("refs/heads/other"), true}};
         },
         {}, {{"switch", "-q", "-c", "made", "other"}}},
        {"fast-forward the checked-out branch (git merge --ff-only)", {},
         [](const Fixture&) {
             return rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/ahead")}};
         },
         {}, {{"merge", "-q", "--ff-only", "ahead"}}},
        {"discard a file (git checkout HEAD --)", edit_a_and_b,
         [](const Fixture&) {
             return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{{"a.t"}}}};
         },
         {}, {{"checkout", "HEAD", "--", "a.t"}}},
        {"discard a file on a detached HEAD (git checkout HEAD --)",
         [](const Fixture& f) {
             f.repo.git({"checkout", "-q", "--detach", "main"});
             edit_a_and_b(f);
         },
         [](const Fixture&) {
             return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{{"a.t"}}}};
         },
         {}, {{"checkout", "HEAD", "--", "a.t"}}},
        {"discard all (git reset --hard)", edit_a_and_b,
         [](const Fixture&) { return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}; }, {},
         {{"reset", "-q", "--hard"}}},
        {"cherry-pick onto HEAD (git cherry-pick)", {}, pick("side"), {}, {{"cherry-pick", "side"}}},
        {"a conflict put on disk, then aborted (git cherry-pick, --abort)", {}, pick("other"),
         [](const TempRepo& repo, std::string& conflicted) -> Decide {
             return [&repo, &conflicted](const sc::processor_status::Paused&, int i) -> std::optional<sc::UserAction> {
                 if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                 conflicted = repo.git({"hash-object", "a.t"});
                 return sc::user_action::Abort{};
             };
         },
         {{"cherry-pick", "other"}, {"cherry-pick", "--abort"}}, true},
        {"abort a merge git left (git merge --abort)",
         [](const Fixture& f) { f.repo.git_result({"merge", "other"}); },
         [](const Fixture&) { return rc::AbortExternalOperation{}; }, {}, {{"merge", "--abort"}}},
        {"abort a cherry-pick git left (git cherry-pick --abort)",
         [](const Fixture& f) { f.repo.git_result({"cherry-pick", "other"}); },
         [](const Fixture&) { return rc::AbortExternalOperation{}; }, {}, {{"cherry-pick", "--abort"}}},
        {"abort a rebase git left (git rebase --abort)",
         [](const Fixture& f) { f.repo.git_result({"rebase", "other"}); },
         [](const Fixture&) { return rc::AbortExternalOperation{}; }, {}, {{"rebase", "--abort"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.setup) c.setup(f);
        const replay_test::Twin twin(f.repo);
        // The copy's stat data are not the index's: git's resets would take its files as changed.
        twin.repo().git_result({"update-index", "-q", "--refresh"});
        const fs::path ours_log = f.repo.git_dir() / "ours.log";
        const fs::path git_log = f.repo.git_dir() / "git.log";

        std::string ours_conflicted;
        replay_test::RunRecord run;
        {
            const write_ops_test::ScopedEnvironment env({{"STRAVEL_FILTER_LOG", ours_log.string()}});
            run = replay_test::run_command(f.repo, c.ours(f), c.decide ? c.decide(f.repo, ours_conflicted) : Decide{});
        }
        ASSERT_TRUE(run.result.has_value()) << replay_test::error_text(run);

        std::string git_conflicted;
        {
            const write_ops_test::ScopedEnvironment env({{"STRAVEL_FILTER_LOG", git_log.string()}});
            for (std::size_t i = 0; i < c.git.size(); ++i) {
                const auto done = twin.repo().git_result(c.git[i]);
                if (c.conflict && i == 0) {
                    ASSERT_NE(done.exit_code, 0) << "git's cherry-pick did not stop";
                    git_conflicted = twin.repo().git({"hash-object", "a.t"});
                } else {
                    ASSERT_EQ(done.exit_code, 0) << done.err;
                }
            }
        }
        const std::string expected = with_conflicted_blob(log_of(git_log), git_conflicted);
        EXPECT_FALSE(expected.empty()) << "git smudged nothing";
        EXPECT_EQ(with_conflicted_blob(log_of(ours_log), ours_conflicted), expected);
        if (c.conflict) EXPECT_NE(expected.find("<a.t with markers>"), std::string::npos) << expected;
    }
}
