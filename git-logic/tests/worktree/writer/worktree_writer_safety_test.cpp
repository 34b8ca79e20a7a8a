// What the working-tree writer must never cost: a tracked file lost to a nested-repository rule
// the put-back reads from the index being edited, the user's files that look like its temporary
// names, an outside file swapped in before a rename, an ignored file in a folder a file replaces. Each against git on a twin, or against the repository
// as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../operations/commit_ops_test_support.hpp"
#include "../../operations/replay_test_support.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "writer_hooks_test_support.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
using git_logic::worktree::worktree_writer_test_hooks;

namespace {

using writer_hooks_test::ScopedHooks;

// Calls `act` at each of the `at`-th renames the writer is about to make (1-based), with the
// folder and the temporary name; the others pass.
std::function<void(int, const char*)> at_renames(std::vector<int> at, std::function<void(int, const char*)> act) {
    return [at = std::move(at), act = std::move(act), seen = 0](int dir, const char* temporary) mutable {
        if (std::find(at.begin(), at.end(), ++seen) != at.end()) act(dir, temporary);
    };
}
std::function<void(int, const char*)> at_rename(int n, std::function<void(int, const char*)> act) {
    return at_renames({n}, std::move(act));
}

sc::RepositoryCommand switch_to(const char* branch) {
    return rc::SwitchWorkspaceBranch{{sc::BranchRef(std::string("refs/heads/") + branch)}};
}

void git_init(const fs::path& folder) {
    ASSERT_EQ(test_support::run_process({"git", "init", "-q", folder.string()}, test_support::git_options(folder.parent_path()))
                  .exit_code,
              0);
}

// main: d/a.txt and z.txt; other: d/a.txt removed, d/c.txt added, z.txt changed.
void nested_histories(const test_support::TempRepo& repo) {
    repo.write_file("d/a.txt", "a\n");
    repo.write_file("z.txt", "z main\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    repo.git({"rm", "-q", "d/a.txt"});
    repo.write_file("d/c.txt", "c\n");
    repo.write_file("z.txt", "z other\n");
    repo.commit_all("other");
    repo.checkout("main");
}

// main: d/f0, d/f1, d/f2; other: each of them changed.
void three_files_changed(const test_support::TempRepo& repo) {
    for (int i = 0; i < 3; ++i) repo.write_file("d/f" + std::to_string(i), "main\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    for (int i = 0; i < 3; ++i) repo.write_file("d/f" + std::to_string(i), "other\n");
    repo.commit_all("other");
    repo.checkout("main");
}

// The index, the status and the files as git left them on the twin.
void expect_as_twin(const test_support::TempRepo& repo, const test_support::TempRepo& twin) {
    EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
    EXPECT_EQ(repo.status_porcelain(), twin.status_porcelain());
    EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), replay_test::files_below(twin.path(), twin.git_dir()));
}

}  // namespace

// d holds a repository of its own, and the index tracks d/a.txt (so d is an ordinary folder, as
// git sees it); "other" removes d/a.txt and adds d/c.txt. The switch ends as `git switch other`
// (the rule is read from the index as it was, not from the one the switch has emptied below d),
// and a switch that fails later (at z.txt) puts d/a.txt back and removes d/c.txt: everything as
// before.
TEST(WorktreeWriterSafety, ANestedRepositoryRuleFromTheIndexAsItWas) {
    struct Case {
        const char* name;
        std::vector<int> failing_renames;  // the removal of d/a.txt renames nothing written: d/c.txt
                                           // is the 1st, z.txt the 2nd
        const char* failure;
    };
    const std::vector<Case> cases{
        {"switch", {}, nullptr},
        {"failing at z.txt, put back", {2}, "The files written were put back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fails_later = c.failure != nullptr;
        Harness h;
        nested_histories(h.repo);
        git_init(h.repo.path() / "d");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.before_rename = at_renames(c.failing_renames, [](int dir, const char* temporary) { ::unlinkat(dir, temporary, 0); });
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, switch_to("other"));
        if (fails_later) {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_NE(error_text(run.result).find(c.failure), std::string::npos) << error_text(run.result);
            replay_test::expect_unchanged(before, h.repo);
            EXPECT_EQ(h.repo.status_porcelain(), "");
            continue;
        }
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        const auto git = twin.repo().git_result({"switch", "-q", "other"});
        ASSERT_EQ(git.exit_code, 0) << git.err;
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), twin.repo().git({"symbolic-ref", "HEAD"}));
        expect_as_twin(h.repo, twin.repo());
    }
}

// The user's (ignored) files that look like the writer's temporary names (its names as they
// were, a pid and a counter; and names its random part happens to draw) stay as they are, and the switch
// writes its files all the same, as git's switch does on a twin.
TEST(WorktreeWriterSafety, FilesNamedLikeItsTemporariesAreNeverTouched) {
    const std::string prefix = std::string(git_logic::worktree::kWriterTemporaryPrefix) + std::to_string(::getpid()) + "-";
    struct Case {
        const char* name;
        std::vector<std::string> present;                // below d/
        std::function<std::string()> temporary_suffix;  // the writer's draws, when not its own
    };
    std::vector<std::string> counted;
    for (int n = 0; n <= 100; ++n) counted.push_back(prefix + std::to_string(n));
    const std::vector<Case> cases{
        {"a pid and a counter", counted, {}},
        {"drawn again and again", {prefix + "taken"},
         [n = 0]() mutable { return ++n <= 5 ? std::string("taken") : "free-" + std::to_string(n); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        three_files_changed(h.repo);
        // Ignored: a switch starts from a clean working tree.
        h.repo.write_file(".git/info/exclude", ".stravel-new-*\n");
        for (const std::string& name : c.present) h.repo.write_file("d/" + name, "the user's " + name + "\n");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.temporary_suffix = c.temporary_suffix;
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, switch_to("other"));
        EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"switch", "-q", "other"});
        expect_as_twin(h.repo, twin.repo());
    }
}

// The writer takes again the temporary name the file before left free. A user's file made at
// that name in the next folder (while the first file is written) is never written over or
// removed: the next file draws a name of its own, and the switch ends as git's on a twin that
// has the same file.
TEST(WorktreeWriterSafety, ATemporaryNameTakenAgainIsNeverSomeonesFile) {
    Harness h;
    for (const char* path : {"d/f0", "d/f1", "e/g"}) h.repo.write_file(path, "main\n");
    h.repo.commit_all("base");
    h.repo.branch("other");
    h.repo.checkout("other");
    for (const char* path : {"d/f0", "d/f1", "e/g"}) h.repo.write_file(path, "other\n");
    h.repo.commit_all("other");
    h.repo.checkout("main");
    h.repo.write_file(".git/info/exclude", ".stravel-new-*\n");
    Twin twin(h.repo);
    write_ops_test::refresh_index(twin.repo());
    std::string taken;
    git_logic::worktree::WorktreeWriterTestHooks hooks;
    hooks.before_rename = at_rename(1, [&](int, const char* temporary) {
        taken = std::string("e/") + temporary;
        h.repo.write_file(taken, "the user's\n");
    });
    const ScopedHooks scoped(std::move(hooks));

    auto run = run_operation(h, switch_to("other"));
    EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(h.repo.read_file(taken), "the user's\n");
    twin.repo().write_file(taken, "the user's\n");
    twin.repo().git({"switch", "-q", "other"});
    expect_as_twin(h.repo, twin.repo());
}

// Between a file's write and its rename, its temporary is replaced by a hard link to a file
// outside the working tree. That fails the switch (the outside content is never taken for the
// tracked file), and the files are put back: the repository as before, the outside file as it was.
TEST(WorktreeWriterSafety, WhatChangesUnderTheWriteFailsItAndIsPutBack) {
    struct Case {
        const char* name;
        int at_rename;
        // What happens then; `outside` is a folder beside the repository.
        std::function<void(const fs::path& repo, const fs::path& outside, int dir, const char* temporary)> act;
        const char* failure;
    };
    const std::vector<Case> cases{
        {"a hard link to an outside file", 2,
         [](const fs::path&, const fs::path& outside, int dir, const char* temporary) {
             ::unlinkat(dir, temporary, 0);
             ASSERT_EQ(::linkat(AT_FDCWD, (outside / "secret").c_str(), dir, temporary, 0), 0);
         },
         "was replaced by another file while it was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir outside{"stravel-outside"};
        std::ofstream(outside.path() / "secret", std::ios::binary) << "outside\n";
        Harness h;
        for (int i = 0; i < 300; ++i) h.repo.write_file("a/b/c/f" + std::to_string(i), "main\n");
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.checkout("other");
        for (int i = 0; i < 300; ++i) h.repo.write_file("a/b/c/f" + std::to_string(i), "other\n");
        h.repo.commit_all("other");
        h.repo.checkout("main");
        write_ops_test::refresh_index(h.repo);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.before_rename = at_rename(c.at_rename, [&](int dir, const char* temporary) {
            c.act(h.repo.path(), outside.path(), dir, temporary);
        });
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, switch_to("other"));
        EXPECT_FALSE(run.result.has_value());
        EXPECT_NE(error_text(run.result).find(c.failure), std::string::npos) << error_text(run.result);
        EXPECT_NE(error_text(run.result).find("The files written were put back"), std::string::npos)
            << error_text(run.result);
        EXPECT_EQ(write_ops_test::file_bytes(outside.path() / "secret"), "outside\n");
        replay_test::expect_unchanged(before, h.repo);
        EXPECT_EQ(h.repo.status_porcelain(), "");
    }
}

// Between a file's write and its rename, what stands at its name changes: the old file is
// removed, replaced by an empty folder, or by a link to an outside file. The switch writes the
// new file there all the same and ends as `git switch other` on a twin; the outside file is as
// it was (the link goes, never what it points to).
TEST(WorktreeWriterSafety, WhatStandsAtTheNameChangingBeforeTheRenameEndsAsGit) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& secret)> act;
    };
    const std::vector<Case> cases{
        {"the old file removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
        {"the old file replaced by an empty folder",
         [](const fs::path& file, const fs::path&) {
             fs::remove(file);
             fs::create_directory(file);
         }},
        {"the old file replaced by a link to an outside file",
         [](const fs::path& file, const fs::path& secret) {
             fs::remove(file);
             fs::create_symlink(secret, file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir outside{"stravel-outside"};
        std::ofstream(outside.path() / "secret", std::ios::binary) << "outside\n";
        Harness h;
        three_files_changed(h.repo);
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.before_rename = at_rename(2, [&](int, const char*) { c.act(h.repo.path() / "d/f1", outside.path() / "secret"); });
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, switch_to("other"));
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        const auto git = twin.repo().git_result({"switch", "-q", "other"});
        ASSERT_EQ(git.exit_code, 0) << git.err;
        expect_as_twin(h.repo, twin.repo());
        EXPECT_EQ(write_ops_test::file_bytes(outside.path() / "secret"), "outside\n");
    }
}

// a/b is tracked, and "other" replaces the folder a by a file; a/local.env is ignored through
// each place an exclusion can come from. A switch and a cherry-pick onto the checked-out branch
// remove exactly what git's do on a twin (git reads only the ".gitignore" files for a folder it
// replaces), and refuse where git refuses, with its reason.
TEST(WorktreeWriterSafety, IgnoredFilesInAFolderReplacedByAFileGoAsWithGit) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&, const fs::path& elsewhere)> ignore;
        const char* ignored = "a/local.env";
    };
    const std::vector<Case> cases{
        {"info/exclude", [](auto& r, auto&) { r.write_file(".git/info/exclude", "local.env\n"); }},
        {"core.excludesFile",
         [](auto& r, const fs::path& elsewhere) {
             std::ofstream(elsewhere / "excludes", std::ios::binary) << "local.env\n";
             r.git({"config", "core.excludesFile", (elsewhere / "excludes").string()});
         }},
        {"a .gitignore in the folder, ignoring itself", [](auto& r, auto&) { r.write_file("a/.gitignore", "local.env\n.gitignore\n"); }},
        {"the tracked .gitignore above", [](auto& r, auto&) { r.commit_file(".gitignore", "local.env\n", "ignore"); }},
        {"a .gitignore in a folder below", [](auto& r, auto&) { r.write_file("a/deep/.gitignore", "*\n"); },
         "a/deep/local.env"},
    };
    for (const bool picking : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(picking ? "cherry-pick onto HEAD, " : "switch, ") + c.name);
            test_support::TempDir elsewhere{"stravel-excludes"};
            Harness h;
            h.repo.write_file("a/b", "b\n");
            h.repo.write_file("top", "t\n");
            h.repo.commit_all("base");
            h.repo.commit_file(".gitignore", "", "an empty .gitignore");
            h.repo.branch("other");
            h.repo.checkout("other");
            h.repo.git({"rm", "-rq", "a/b"});
            h.repo.write_file("a", "now a file\n");
            const std::string other = h.repo.commit_all("other");
            h.repo.checkout("main");
            c.ignore(h.repo, elsewhere.path());
            h.repo.write_file(c.ignored, "secret\n");
            ASSERT_EQ(h.repo.status_porcelain().find("local.env"), std::string::npos) << h.repo.status_porcelain();
            Twin twin(h.repo);
            write_ops_test::refresh_index(twin.repo());

            auto run = run_operation(h, picking ? replay_test::cherry_pick({other}, "refs/heads/main") : switch_to("other"));
            const auto git = picking ? twin.repo().git_result({"cherry-pick", other})
                                     : twin.repo().git_result({"switch", "-q", "other"});
            EXPECT_EQ(run.result.has_value(), git.exit_code == 0) << error_text(run.result) << "\ngit: " << git.err;
            if (git.exit_code != 0) {
                ASSERT_NE(git.err.find("Updating the following directories would lose untracked files in them"),
                          std::string::npos)
                    << git.err;
                EXPECT_NE(error_text(run.result).find(
                              "Updating the following directories would lose untracked files in them: a"),
                          std::string::npos)
                    << error_text(run.result);
            }
            EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), twin.repo().rev_parse("HEAD^{tree}"));
            EXPECT_EQ(h.repo.git({"log", "-1", "--format=%P"}), twin.repo().git({"log", "-1", "--format=%P"}));
            EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
            EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                      replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        }
    }
}

// Ignored entries where a switch writes ("other" adds files there): an ignored file at a new
// file's path, an ignored folder of files there, an ignored file where the new files need a
// folder. The switch, whose clean workspace is checked under the index lock, ends as
// `git switch` ends on a twin, file for file.
TEST(WorktreeWriterSafety, IgnoredEntriesWhereASwitchWritesGoAsWithGit) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> ignored;  // path, content
        std::vector<std::string> added;                             // by "other"
    };
    const std::vector<Case> cases{
        {"an ignored file at a new file's path", {{"out.log", "mine\n"}}, {"out.log"}},
        {"an ignored folder at a new file's path", {{"out.log/a.log", "mine\n"}, {"out.log/b.log", "mine\n"}}, {"out.log"}},
        {"an ignored file where a new folder goes", {{"build.log", "mine\n"}}, {"build.log/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitignore", "*.log\n");
        h.repo.write_file("top", "t\n");
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.checkout("other");
        for (const std::string& path : c.added) h.repo.write_file(path, "tracked on other\n");
        h.repo.git({"add", "-f", "--", "."});
        h.repo.commit_all("other");
        h.repo.checkout("main");
        for (const auto& [path, content] : c.ignored) h.repo.write_file(path, content);
        ASSERT_EQ(h.repo.status_porcelain(), "");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, switch_to("other"));
        const auto git = twin.repo().git_result({"switch", "-q", "other"});
        EXPECT_EQ(run.result.has_value(), git.exit_code == 0) << error_text(run.result) << "\ngit: " << git.err;
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), twin.repo().git({"symbolic-ref", "HEAD"}));
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                  replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
    }
}
