#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filter_process_script.hpp"
#include "git_logic/operations/discard_working_directory_changes.hpp"
#include "operation_run_support.hpp"

using namespace operation_run;
using write_ops_test::Twin;

namespace {

spdlog::logger* discard_log() { return &operation_logger(kDiscardLogTarget); }

sc::RepositoryCommand discard_all() { return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}; }
sc::RepositoryCommand discard(std::vector<std::string> paths) {
    return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{std::move(paths)}}};
}

// Tracked edits, a staged new file, a deletion, untracked files and folders, an ignored file,
// and names that are patterns to git's pathspecs.
void busy_workspace(const test_support::TempRepo& repo) {
    repo.write_file(".gitignore", "*.log\n");
    repo.write_file("a*.txt", "star\n");
    repo.write_file("ab.txt", "ab\n");
    repo.write_file("[x].txt", "bracket\n");
    repo.write_file("x.txt", "x\n");
    repo.write_file("dir/keep.txt", "keep\n");
    repo.write_file("gone.txt", "gone\n");
    repo.commit_all("base");
    repo.write_file("a*.txt", "star edited\n");
    repo.write_file("ab.txt", "ab edited\n");
    repo.write_file("[x].txt", "bracket edited\n");
    repo.write_file("x.txt", "x edited\n");
    repo.write_file("dir/keep.txt", "staged\n");
    repo.git({"add", "dir/keep.txt"});
    repo.write_file("staged-new.txt", "new\n");
    repo.git({"add", "staged-new.txt"});
    repo.remove_file("gone.txt");
    repo.write_file("untracked/deep/u.txt", "u\n");
    repo.write_file("a?.txt", "untracked pattern name\n");
    repo.write_file("build.log", "ignored\n");
}

}  // namespace

// Discarding everything equals `git reset --hard && git clean -fd`: ignored files survive and
// an interrupted merge's state files go.
TEST(DiscardOperation, AllEqualsResetHardAndClean) {
    for (const bool merging : {false, true}) {
        SCOPED_TRACE(merging ? "during a conflicted merge" : "plain");
        Harness h;
        if (merging) {
            h.repo.make_file_conflict("conflict.txt", "base\n", "ours\n", "theirs\n");
            h.repo.write_file("untracked.txt", "u\n");
            h.repo.write_file("build.log", "ignored\n");
            h.repo.write_file(".git/info/exclude", "*.log\n");
        } else {
            busy_workspace(h.repo);
        }
        Twin twin(h.repo);
        auto run = run_command(h, discard_all(), {discard_log()});
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
        twin.repo().git({"reset", "-q", "--hard"});
        twin.repo().git({"clean", "-q", "-fd"});
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_EQ(state_files(h.repo), "");
        EXPECT_EQ(h.repo.read_file("build.log"), "ignored\n");
        EXPECT_TRUE(has_line(run.lines, "info Discard working directory changes: Discarding all changes"));
        EXPECT_TRUE(has_line(run.lines, "info Discard working directory changes: Successfully completed"));
    }
}

// Listed paths are literal names: "a*.txt" and "[x].txt" restore those files only, as
// `git restore -SW --source=HEAD` and `git clean -f` do with literal pathspecs.
TEST(DiscardOperation, SpecificPathsAreLiteral) {
    const std::vector<std::vector<std::string>> selections{
        {"a*.txt"}, {"[x].txt", "a?.txt"}, {"dir/keep.txt", "staged-new.txt", "gone.txt"}, {"untracked/deep/u.txt"}};
    for (const auto& paths : selections) {
        SCOPED_TRACE(paths.front());
        Harness h;
        busy_workspace(h.repo);
        Twin twin(h.repo);
        auto run = run_command(h, discard(paths), {discard_log()});
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
        for (const auto& p : paths) {
            const bool tracked_somewhere =
                twin.repo().git_result({"--literal-pathspecs", "ls-files", "--error-unmatch", "--", p}).exit_code == 0 ||
                twin.repo().git_result({"--literal-pathspecs", "cat-file", "-e", "HEAD:" + p}).exit_code == 0;
            if (tracked_somewhere)
                twin.repo().git({"--literal-pathspecs", "restore", "-q", "-S", "-W", "--source=HEAD", "--", p});
            else
                twin.repo().git({"--literal-pathspecs", "clean", "-q", "-f", "--", p});
        }
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_TRUE(has_line(run.lines, "info Discard working directory changes: Discarding " +
                                            std::to_string(paths.size()) + " specific files"));
    }
}

TEST(DiscardOperation, EmptyListIsRefusedBeforeAnythingChanges) {
    Harness h;
    busy_workspace(h.repo);
    const auto before = repository_view(h.repo);
    auto run = run_command(h, discard({}), {discard_log()});
    EXPECT_EQ(run.result, Result<RunOutcome>(std::unexpected(sc::BackendError::git("No paths specified for specific discard"))));
    EXPECT_EQ(repository_view(h.repo), before);
}

// A specific discard never clears an interrupted operation's state.
TEST(DiscardOperation, SpecificKeepsMergeState) {
    Harness h;
    h.repo.make_file_conflict("conflict.txt", "base\n", "ours\n", "theirs\n");
    auto run = run_command(h, discard({"conflict.txt"}), {discard_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_NE(state_files(h.repo).find("MERGE_HEAD"), std::string::npos);
    EXPECT_EQ(h.repo.read_file("conflict.txt"), "ours\n");
}

// While another tool's rebase is stopped, discarding everything would delete the rebase's
// folder (with its stashed changes) and strand HEAD: refused, nothing changes.
TEST(DiscardOperation, AllIsRefusedDuringARebase) {
    Harness h;
    h.repo.make_file_conflict("conflict.txt", "base\n", "ours\n", "theirs\n");
    h.repo.git({"merge", "--abort"});
    h.repo.write_file("stashed.txt", "local\n");
    h.repo.commit_file("stashed.txt", "base\n", "tracked");
    h.repo.write_file("stashed.txt", "local edit\n");
    EXPECT_NE(h.repo.git_result({"rebase", "--autostash", "other"}).exit_code, 0);
    ASSERT_TRUE(std::filesystem::exists(h.repo.git_dir() / "rebase-merge" / "autostash"));
    const auto before = repository_view(h.repo);
    const auto state_before = state_files(h.repo);
    auto run = run_command(h, discard_all(), {discard_log()});
    EXPECT_EQ(run.result, failure(kDiscardDuringRebaseRefusal));
    EXPECT_EQ(repository_view(h.repo), before);
    EXPECT_EQ(state_files(h.repo), state_before);
    EXPECT_EQ(h.repo.git_result({"rebase", "--abort"}).exit_code, 0);
    EXPECT_EQ(h.repo.read_file("stashed.txt"), "local edit\n");
}

TEST(DiscardOperation, LfsPathIsRefusedBeforeAnythingChanges) {
    Harness h;
    h.repo.write_file(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    h.repo.write_file("plain.txt", "p\n");
    h.repo.commit_all("attributes");
    h.repo.write_file("plain.txt", "edited\n");
    h.repo.write_lfs_pointer("big.bin", "large content");
    const auto before = repository_view(h.repo);
    for (auto command : {discard_all(), discard({"plain.txt", "big.bin"})}) {
        auto run = run_command(h, command, {discard_log()});
        EXPECT_EQ(run.result, failure("Git LFS is not yet supported for discard operations."));
        EXPECT_EQ(repository_view(h.repo), before);
    }
}

namespace {

// Beside a.txt (edited) and a staged s.txt: an untracked repository of its own, vendor/lib,
// with a commit and an untracked file; vendor/x.txt beside it; tracked bad\377.txt (edited) and
// untracked new\376.txt, names that are not UTF-8.
void nested_and_undecodable(const test_support::TempRepo& repo, bool with_commits) {
    if (with_commits) {
        repo.write_file("a.txt", "a\n");
        repo.write_file("bad\377.txt", "bad\n");
        repo.commit_all("base");
        repo.write_file("a.txt", "edited\n");
        repo.write_file("bad\377.txt", "bad edited\n");
    }
    repo.write_file("s.txt", "staged\n");
    repo.git({"add", "s.txt"});
    repo.write_file("new\376.txt", "new\n");
    repo.write_file("vendor/x.txt", "x\n");
    repo.git({"init", "-q", (repo.path() / "vendor/lib").string()});
    const auto lib = test_support::TempRepo::at(repo.path() / "vendor/lib");
    lib.commit_file("l.txt", "lib\n", "lib");
    lib.write_file("wip.txt", "unsaved\n");
}

}  // namespace

// Discard leaves a nested repository whole, as `git clean -fd` leaves it, and discards the
// paths around it; names that are not UTF-8 are discarded like any other.
TEST(DiscardOperation, NestedRepositoriesStayAndUndecodableNamesGo) {
    struct Case {
        const char* name;
        sc::RepositoryCommand command;
        std::vector<std::vector<std::string>> git_does;  // on the twin
    };
    const std::vector<Case> with_head{
        {"all", discard_all(), {{"reset", "-q", "--hard"}, {"clean", "-q", "-fd"}}},
        {"the nested repository", discard({"vendor/lib"}), {{"clean", "-q", "-fd", "--", "vendor/lib"}}},
        {"the folder holding it", discard({"vendor"}), {{"clean", "-q", "-fd", "--", "vendor"}}},
        {"the folder and a.txt", discard({"vendor", "a.txt"}),
         {{"clean", "-q", "-fd", "--", "vendor"}, {"checkout", "-q", "HEAD", "--", "a.txt"}}},
    };
    const std::vector<Case> unborn{
        {"all", discard_all(), {{"rm", "-q", "--cached", "--", "s.txt"}, {"clean", "-q", "-fd"}}},
        {"the folder holding it", discard({"vendor"}), {{"clean", "-q", "-fd", "--", "vendor"}}},
    };
    for (const bool with_commits : {true, false}) {
        for (const Case& c : with_commits ? with_head : unborn) {
            SCOPED_TRACE(std::string(c.name) + (with_commits ? "" : " on an unborn branch"));
            Harness h;
            nested_and_undecodable(h.repo, with_commits);
            Twin twin(h.repo);
            auto run = run_command(h, c.command, {discard_log()});
            EXPECT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << error_text(run.result.error());
            for (const auto& args : c.git_does) twin.repo().git(args);
            EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
            const auto lib = test_support::TempRepo::at(h.repo.path() / "vendor/lib");
            EXPECT_EQ(lib.git({"log", "--format=%s"}), "lib");
            EXPECT_EQ(lib.read_file("wip.txt"), "unsaved\n");
        }
    }
}

// Discarding a submodule whose checkout moved never stages its new commit: ` M sm` stays as
// `git checkout -- sm` leaves it; a staged move of it goes back to HEAD's commit.
TEST(DiscardOperation, AMovedSubmoduleIsNeverStaged) {
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "the move staged" : "the move in the working tree");
        test_support::TempRepo inner;
        inner.commit_file("i.txt", "one\n", "one");
        Harness h;
        h.repo.commit_file("a.txt", "a\n", "base");
        h.repo.add_submodule(inner.path(), "sm");
        const auto sm = test_support::TempRepo::at(h.repo.path() / "sm");
        sm.commit_file("i.txt", "two\n", "two");
        if (staged) h.repo.git({"add", "sm"});
        Twin twin(h.repo);
        auto run = run_command(h, discard({"sm"}), {discard_log()});
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << error_text(run.result.error());
        if (staged) twin.repo().git({"reset", "-q", "--", "sm"});
        twin.repo().git({"checkout", "-q", "--", "sm"});
        EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(h.repo.status_porcelain(), " M sm\n");
    }
}

// A file standing where a tracked folder was: discarding both (or everything) restores the
// folder as `git reset --hard && git clean -fd`; discarding only the file below would lose the
// file in the way, so it is refused with nothing changed.
TEST(DiscardOperation, AFileWhereAFolderWasGoesOnlyWhenItIsDiscardedToo) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> paths;  // nullopt: discard all
        bool refused;
    };
    const std::vector<Case> cases = {
        {"all", std::nullopt, false},
        {"both chosen", std::vector<std::string>{"sub", "sub/d.txt"}, false},
        {"only the path below", std::vector<std::string>{"sub/d.txt"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file("sub/d.txt", "d\n");
        h.repo.write_file("a.txt", "a\n");
        h.repo.commit_all("base");
        std::filesystem::remove_all(h.repo.path() / "sub");
        h.repo.write_file("sub", "precious\n");
        const auto before = repository_view(h.repo);
        Twin twin(h.repo);
        auto run = run_command(h, c.paths ? discard(*c.paths) : discard_all(), {discard_log()});
        if (c.refused) {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_NE(error_text(run.result.error()).find("'sub' is a file where its folder should be"), std::string::npos)
                << error_text(run.result.error());
            EXPECT_EQ(repository_view(h.repo), before);
            EXPECT_EQ(h.repo.read_file("sub"), "precious\n");
            continue;
        }
        ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << error_text(run.result.error());
        twin.repo().git({"reset", "-q", "--hard"});
        twin.repo().git({"clean", "-q", "-fd"});
        EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
        EXPECT_EQ(h.repo.read_file("sub/d.txt"), "d\n");
    }
}

// As git, one long-running clean filter process serves every file an operation reads.
TEST(DiscardOperation, StartsTheCleanFilterProcessOnce) {
    Harness h;
    const auto script = write_process_filter(h.repo.git_dir());
    const auto starts = h.repo.git_dir() / "filter-starts";
    h.repo.git({"config", "filter.strip.process",
                "echo started >> '" + starts.string() + "'; " + process_filter_command(script)});
    h.repo.write_file(".gitattributes", "*.t filter=strip\n");
    const std::vector<std::string> files = {"a.t", "b.t", "c.t", "d/e.t"};
    for (const std::string& file : files) h.repo.write_file(file, "P:" + file + "\n");
    h.repo.commit_all("filtered files");  // unchanged in their Git form: nothing to write back
    std::filesystem::remove(starts);
    // Same bytes, another time: only their content tells whether they changed.
    for (const std::string& file : files) {
        const auto path = h.repo.path() / file;
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    h.repo.write_file("untracked.txt", "u\n");
    auto run = run_command(h, discard_all(), {discard_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << (run.result ? "" : error_text(run.result.error()));
    EXPECT_EQ(write_ops_test::file_bytes(starts), "started\n");  // before git's own status starts another
    EXPECT_EQ(h.repo.status_porcelain(), "");
}
