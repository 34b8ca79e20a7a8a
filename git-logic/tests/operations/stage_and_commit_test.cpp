// Stage and commit through the runner, against `git add`/`git apply --cached` + `git commit` on a
// twin copy of the same repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../diff_test_helpers.hpp"
#include "commit_ops_test_support.hpp"
#include "filter_process_script.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/operations/stage_and_commit.hpp"

using namespace commit_ops_test;

namespace {

std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

rc::StageAndCommit commit_command(std::vector<sc::FileModificationIntent> intents, std::string title = "Commit title",
                                  std::optional<std::string> body = std::nullopt) {
    return rc::StageAndCommit{{sc::CommitMessage{std::move(title), std::move(body)}, std::move(intents)}};
}

void expect_success(const OperationRun& run) { EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result); }

// Runs `git <args>` for each command on the twin, then `git commit -m "Commit title"`.
void git_commit_on(const test_support::TempRepo& twin, const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) twin.git(c);
    twin.git({"commit", "-q", "-m", "Commit title"});
}

// A clean filter that drops the blanks at line ends, for the paths `attributes` names.
void configure_trim_filter(const test_support::TempRepo& r, const std::string& attributes) {
    r.git({"config", "filter.trim.clean", "sed -e 's/[[:space:]]*$//'"});
    r.git({"config", "filter.trim.smudge", "cat"});
    r.write_file(".gitattributes", attributes);
}

// A long-running filter process whose clean takes "P:" off each line.
void configure_process_filter(const test_support::TempRepo& r) {
    r.git({"config", "filter.strip.process", process_filter_command(write_process_filter(r.git_dir()))});
    r.write_file(".gitattributes", "*.p filter=strip\n");
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> sorted_lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A whole-file commit runs each file's clean filter once, as `git add` and `git commit` run it
// for files whose stat data are not racy (written well before): the clean that made the blob
// also gives the index entry its stat data, and nothing is read again.
TEST(StageAndCommit, AWholeFileCommitCleansEachFileOnceAsGitDoes) {
    Harness h;
    h.repo.write_file("a.txt", "a\n");
    h.repo.commit_all("base");
    const auto log = [](const test_support::TempRepo& r) { return r.path().parent_path() / (r.path().filename().string() + ".cleans"); };
    const auto configure = [&](const test_support::TempRepo& r) {
        r.git({"config", "filter.count.clean", "echo %f >> '" + log(r).string() + "'; sed -e 's/[[:space:]]*$//'"});
    };
    configure(h.repo);
    h.repo.write_file(".gitattributes", "*.flt filter=count\n");
    h.repo.write_file("one.flt", "x  \n");
    h.repo.write_file("dir/two.flt", "y\t\n");
    Twin twin(h.repo);
    configure(twin.repo());
    // Written well before the commit: neither git nor we have a reason to read them twice.
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(100);
    for (const test_support::TempRepo* r : std::initializer_list<const test_support::TempRepo*>{&h.repo, &twin.repo()})
        for (const char* file : {".gitattributes", "one.flt", "dir/two.flt"})
            std::filesystem::last_write_time(r->path() / file, past);
    std::filesystem::remove(log(h.repo));
    std::filesystem::remove(log(twin.repo()));

    expect_success(run_operation(h, commit_command({whole("one.flt"), whole("dir/two.flt"), whole(".gitattributes")})));
    git_commit_on(twin.repo(), {{"add", "one.flt", "dir/two.flt", ".gitattributes"}});
    const std::vector<std::string> git_cleans = sorted_lines_of(file_text(log(twin.repo())));
    EXPECT_EQ(git_cleans, (std::vector<std::string>{"dir/two.flt", "one.flt"}));
    EXPECT_EQ(sorted_lines_of(file_text(log(h.repo))), git_cleans);
    EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
}

// Whole files, deletions and renames: the same commit, index and status as git's.
TEST(StageAndCommit, WholeFilesDeletionsAndRenamesEqualGitCommit) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&)> change;
        std::vector<sc::FileModificationIntent> intents;
        std::vector<std::vector<std::string>> git_commands;
    };
    const std::vector<Case> cases{
        {"modified file", [](auto& r) { r.write_file("a.txt", "a changed\n"); }, {whole("a.txt")}, {{"add", "a.txt"}}},
        {"new files in new folders, one left untracked",
         [](auto& r) {
             r.write_file("new/deep/n.txt", "n\n");
             r.write_file("untracked.txt", "u\n");
         },
         {whole("new/deep/n.txt")},
         {{"add", "new/deep/n.txt"}}},
        {"deleted file", [](auto& r) { r.remove_file("dir/b.txt"); }, {deletion("dir/b.txt")}, {{"rm", "-q", "dir/b.txt"}}},
        {"renamed and changed file",
         [](auto& r) {
             r.remove_file("a.txt");
             r.write_file("moved/a.txt", "a\nmore\n");
         },
         {whole("moved/a.txt", "a.txt")},
         {{"rm", "-q", "--cached", "a.txt"}, {"add", "moved/a.txt"}}},
        {"new executable and symbolic link",
         [](auto& r) {
             r.write_file("run.sh", "#!/bin/sh\n", true);
             r.write_symlink("link", "a.txt");
         },
         {whole("run.sh"), whole("link")},
         {{"add", "run.sh", "link"}}},
        {"only some of several changed files",
         [](auto& r) {
             r.write_file("a.txt", "a changed\n");
             r.write_file("dir/b.txt", "b changed\n");
         },
         {whole("dir/b.txt")},
         {{"add", "dir/b.txt"}}},
        {"files under a configured clean filter",
         [](auto& r) {
             configure_trim_filter(r, "*.flt filter=trim\ndir/b.txt filter=trim\n");
             r.write_file("a.flt", "x   \ny  \t\n");
             r.write_file("dir/b.txt", "b changed  \n");
         },
         {whole("a.flt"), whole("dir/b.txt"), whole(".gitattributes")},
         {{"add", "a.flt", "dir/b.txt", ".gitattributes"}}},
        {"a file that replaced a folder",
         [](auto& r) {
             std::filesystem::remove_all(r.path() / "dir");
             r.write_file("dir", "now a file\n");
         },
         {whole("dir")},
         {{"add", "dir"}}},
        {"a folder that replaced a file",
         [](auto& r) {
             r.remove_file("a.txt");
             r.write_file("a.txt/inner", "inner\n");
         },
         {whole("a.txt/inner")},
         {{"add", "a.txt/inner"}}},
        {"a folder that replaced a file, with the file's deletion",
         [](auto& r) {
             r.remove_file("a.txt");
             r.write_file("a.txt/inner", "inner\n");
         },
         {whole("a.txt/inner"), deletion("a.txt")},
         {{"rm", "-q", "--cached", "a.txt"}, {"add", "a.txt/inner"}}},
        {"a deeper folder that replaced a file in a folder, beside another file",
         [](auto& r) {
             r.remove_file("dir/b.txt");
             r.write_file("dir/b.txt/c/d", "d\n");
             r.write_file("dir/b.txt/e", "e\n");
         },
         {whole("dir/b.txt/c/d")},
         {{"add", "dir/b.txt/c/d"}}},
        {"files under a long-running filter process",
         [](auto& r) {
             configure_process_filter(r);
             r.write_file("a.p", "P:x\nP:y\n");
         },
         {whole("a.p"), whole(".gitattributes")},
         {{"add", "a.p", ".gitattributes"}}},
        {"files in a working-tree-encoding (stored as UTF-8)",
         [](auto& r) {
             r.write_file(".gitattributes", "*.u16 working-tree-encoding=UTF-16\n*.l1 working-tree-encoding=ISO-8859-1\n");
             r.write_file("x.u16", std::string("\xff\xfeh\0\xe9\0\n\0", 8));
             r.write_file("x.l1", "h\xe9\n");
         },
         {whole("x.u16"), whole("x.l1"), whole(".gitattributes")},
         {{"add", "x.u16", "x.l1", ".gitattributes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file("a.txt", "a\n");
        h.repo.write_file("dir/b.txt", "b\n");
        h.repo.commit_all("base");
        c.change(h.repo);
        Twin twin(h.repo);
        const std::string old_head = h.repo.head();

        auto run = run_operation(h, commit_command(c.intents));
        expect_success(run);
        git_commit_on(twin.repo(), c.git_commands);
        EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
        EXPECT_EQ(h.repo.git({"log", "-1", "--format=%P"}), old_head);
    }
}

// A commit of some lines of a file equals `git apply --cached` of those lines; the index entry
// is the committed content, so the other lines stay unstaged and a later `git commit` has
// nothing of them. A file deleted on disk is no exception: one of its deleted lines is committed,
// the rest of the file stays, and the working tree still lacks it.
TEST(StageAndCommit, ChosenLinesEqualGitApplyCachedAndTheRestStaysUnstaged) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const test_support::TempRepo&)> change;
        // Which changed lines of the page's diff the user picks, by their line numbers.
        std::function<bool(std::uint32_t old_ln, std::uint32_t new_ln)> chosen;
        std::size_t chosen_count;
        // The same choice as a patch for `git apply --cached`, from git's own diff of the file.
        std::function<std::string(const std::string& git_diff)> patch;
        // Run on the twin before the patch.
        std::vector<std::string> twin_first = {};
    };
    const std::vector<Case> cases{
        {"the first of two hunks of a changed file", "f.txt",
         [](auto& r) { r.write_file("f.txt", lines(1, 2) + "changed 3\n" + lines(4, 16) + "changed 17\n" + lines(18, 20)); },
         [](std::uint32_t old_ln, std::uint32_t new_ln) { return std::max(old_ln, new_ln) < 10; }, 2,
         [](const std::string& diff) { return diff.substr(0, diff.find("\n@@ ", diff.find("@@ ")) + 1); }},
        {"the first hunk of a file under a configured clean filter", "f.txt",
         [](auto& r) {
             configure_trim_filter(r, "f.txt filter=trim\n");
             r.write_file("f.txt", lines(1, 2) + "changed 3  \t\n" + lines(4, 16) + "changed 17   \n" + lines(18, 20));
         },
         [](std::uint32_t old_ln, std::uint32_t new_ln) { return std::max(old_ln, new_ln) < 10; }, 2,
         [](const std::string& diff) { return diff.substr(0, diff.find("\n@@ ", diff.find("@@ ")) + 1); }},
        {"one deleted line of a file deleted on disk", "gone.txt", [](auto& r) { r.remove_file("gone.txt"); },
         [](std::uint32_t old_ln, std::uint32_t) { return old_ln == 3; }, 1,
         [](const std::string&) {
             return "--- a/gone.txt\n+++ b/gone.txt\n@@ -1,5 +1,4 @@\n line 1\n line 2\n-line 3\n line 4\n line 5\n";
         }},
        // The committed file gives way to the folder, as with `git add`; `git apply --cached`
        // refuses until the file has left the index.
        {"two lines of a new file in a folder that replaced a file", "other.txt/inner",
         [](auto& r) {
             r.remove_file("other.txt");
             r.write_file("other.txt/inner", lines(1, 3));
         },
         [](std::uint32_t, std::uint32_t new_ln) { return new_ln <= 2; }, 2,
         [](const std::string&) { return "--- /dev/null\n+++ b/other.txt/inner\n@@ -0,0 +1,2 @@\n+line 1\n+line 2\n"; },
         {"rm", "-q", "--cached", "other.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file("f.txt", lines(1, 20));
        h.repo.write_file("gone.txt", lines(1, 5));
        h.repo.write_file("other.txt", "o\n");
        h.repo.commit_all("base");
        c.change(h.repo);
        Twin twin(h.repo);

        // The page's diff of the file; the user picks some of its changed lines.
        std::vector<sc::StagedLineInfo> chosen;
        {
            auto handle = diff_test::open_repository(h.repo);
            auto diff = git_logic::diff::compute_file_diff(handle.get(),
                                                               git_logic::diff::file_diff_request::Workspace{c.path});
            ASSERT_TRUE(diff.has_value()) << diff.error().display();
            const auto& text = std::get<git_logic::diff::file_diff::Text>(*diff);
            for (const auto& m : text.diff.line_metas) {
                const bool changed = m.l_type == sc::LineType::Addition || m.l_type == sc::LineType::Deletion;
                if (changed && c.chosen(m.old_ln, m.new_ln)) chosen.push_back({m.c_idx, m.old_ln, m.new_ln});
            }
        }
        ASSERT_EQ(chosen.size(), c.chosen_count);

        auto run = run_operation(h, commit_command({from_source(c.path, source::FromPartialStage{chosen})}));
        expect_success(run);

        if (!c.twin_first.empty()) twin.repo().git(c.twin_first);
        const std::string patch = c.patch(twin.repo().git({"diff", "-U3", "--", c.path}) + "\n");
        auto applied = twin.repo().git_result({"apply", "--cached", "-"}, patch);
        ASSERT_EQ(applied.exit_code, 0) << applied.err << patch;
        twin.repo().git({"commit", "-q", "-m", "Commit title"});

        EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
        EXPECT_EQ(h.repo.git({"diff"}), twin.repo().git({"diff"}));
        EXPECT_EQ(h.repo.git_result({"diff", "--cached", "--quiet"}).exit_code, 0) << "unchosen lines were staged";
        EXPECT_EQ(h.repo.git({"show", "HEAD:" + c.path}), twin.repo().git({"show", "HEAD:" + c.path}));
    }
}

// Resolving the conflict of another program's merge concludes that merge as `git commit` does:
// both parents, and MERGE_HEAD, MERGE_MSG and MERGE_MODE gone.
TEST(StageAndCommit, ConflictResolutionsConcludeAMergeInProgressAsGitCommitDoes) {
    struct Case {
        const char* name;
        sc::ResolutionStrategy strategy;
        std::vector<std::string> prepare_file;  // git command run on both before committing
    };
    const std::vector<Case> cases{
        {"ours", sc::ResolutionStrategy::Ours, {"checkout", "--ours", "c.txt"}},
        {"theirs", sc::ResolutionStrategy::Theirs, {"checkout", "--theirs", "c.txt"}},
        {"merged by hand", sc::ResolutionStrategy::Merged, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file("keep.txt", "k\n");
        ASSERT_NE(h.repo.make_file_conflict("c.txt", "base\n", "ours\n", "theirs\n"), 0);
        if (c.prepare_file.empty()) h.repo.write_file("c.txt", "ours and theirs\n");
        else h.repo.git(c.prepare_file);
        Twin twin(h.repo);
        ASSERT_NE(state_files(h.repo), "");

        auto run = run_operation(h, commit_command({from_source("c.txt", source::ConflictFromIndex{c.strategy})}));
        expect_success(run);
        git_commit_on(twin.repo(), {{"add", "c.txt"}});
        EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
        EXPECT_EQ(parent_count(h.repo, "HEAD"), 2u);
        EXPECT_EQ(state_files(h.repo), "");
    }
}

namespace {

// main and side both change f.txt and g.txt (far apart in g.txt); side adds h.txt. `git merge
// side` stops on f.txt with g.txt merged and h.txt added in the index, and AUTO_MERGE written.
void merge_with_conflict(const test_support::TempRepo& r) {
    r.write_file("f.txt", "base\n");
    r.write_file("g.txt", "g1\n\n\n\n\ng2\n");
    r.commit_all("base");
    r.branch("side");
    r.write_file("f.txt", "main\n");
    r.write_file("g.txt", "g1 main\n\n\n\n\ng2\n");
    r.commit_all("main");
    r.checkout("side");
    r.write_file("f.txt", "side\n");
    r.write_file("g.txt", "g1\n\n\n\n\ng2 side\n");
    r.write_file("h.txt", "h\n");
    r.commit_all("side");
    r.checkout("main");
    EXPECT_NE(r.git_result({"merge", "side"}).exit_code, 0);
}

sc::FileModificationIntent merged_by_hand(std::string path) {
    return from_source(std::move(path), source::ConflictFromIndex{sc::ResolutionStrategy::Merged});
}

}  // namespace

// During a merge the commit holds everything the merge staged: a selection that leaves some of
// it out is refused with git's words and changes nothing, as `git commit f.txt` refuses; one
// that names it all equals `git add` + `git commit`, state files and AUTO_MERGE gone.
TEST(StageAndCommit, DuringAMergeTheCommitTakesAllTheMergeStaged) {
    struct Case {
        const char* name;
        std::vector<sc::FileModificationIntent> intents;
        bool refused;
    };
    const std::vector<Case> cases{
        {"the resolved file alone", {merged_by_hand("f.txt")}, true},
        {"the resolved file and one merged file", {merged_by_hand("f.txt"), whole("g.txt")}, true},
        {"everything the merge staged", {merged_by_hand("f.txt"), whole("g.txt"), whole("h.txt")}, false},
        {"everything, and an unrelated change", {merged_by_hand("f.txt"), whole("g.txt"), whole("h.txt"), whole("new.txt")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        merge_with_conflict(h.repo);
        h.repo.write_file("f.txt", "main and side\n");
        h.repo.write_file("new.txt", "new\n");
        ASSERT_TRUE(std::filesystem::exists(h.repo.git_dir() / "AUTO_MERGE"));
        Twin twin(h.repo);
        const std::string before = repository_snapshot(h.repo);

        auto run = run_operation(h, commit_command(c.intents));
        if (c.refused) {
            const auto partial = twin.repo().git_result({"commit", "-q", "-m", "Commit title", "f.txt"});
            ASSERT_NE(partial.exit_code, 0);
            ASSERT_EQ(partial.err.rfind("fatal: ", 0), 0u) << partial.err;
            const std::string git_words = partial.err.substr(7, partial.err.find('\n') - 7);
            EXPECT_EQ(generic_text(run.result).rfind(git_words + " The merge also changed ", 0), 0u) << error_text(run.result);
            EXPECT_NE(generic_text(run.result).find("'h.txt'"), std::string::npos) << error_text(run.result);
            EXPECT_EQ(repository_snapshot(h.repo), before);
            continue;
        }
        expect_success(run);
        std::vector<std::vector<std::string>> adds{{"add", "f.txt"}};
        if (c.intents.size() == 4) adds.push_back({"add", "new.txt"});
        git_commit_on(twin.repo(), adds);
        EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
        EXPECT_EQ(parent_count(h.repo, "HEAD"), 2u);
        EXPECT_FALSE(std::filesystem::exists(h.repo.git_dir() / "AUTO_MERGE"));
    }
}

// A file whose conflict is unresolved is never committed with its markers: named with its
// working-tree content, or left out of a merge's commit, it is refused and nothing changes.
TEST(StageAndCommit, UnresolvedConflictsAreRefused) {
    struct Case {
        const char* name;
        std::vector<sc::FileModificationIntent> intents;
        std::string path;  // the one the refusal names
    };
    const std::vector<Case> cases{
        {"the conflicted file as it is on disk", {whole("f.txt")}, "f.txt"},
        {"the conflicted file deleted", {deletion("f.txt")}, "f.txt"},
        {"the conflicted file as a rename's old path", {whole("moved.txt", "f.txt")}, "f.txt"},
        {"everything else the merge staged", {whole("g.txt"), whole("h.txt")}, "f.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        merge_with_conflict(h.repo);
        h.repo.write_file("moved.txt", "moved\n");
        const std::string before = repository_snapshot(h.repo);
        auto run = run_operation(h, commit_command(c.intents));
        EXPECT_EQ(generic_text(run.result).rfind("Resolve the conflict in '" + c.path + "' first", 0), 0u)
            << error_text(run.result);
        EXPECT_EQ(repository_snapshot(h.repo), before);
        EXPECT_NE(h.repo.read_file("f.txt").find("<<<<<<<"), std::string::npos);
    }
}

// During another program's cherry-pick or revert the commit keeps one parent and the state files
// go as with `git commit`; a longer cherry-pick keeps its sequence, which git then continues.
TEST(StageAndCommit, CherryPickAndRevertInProgressEndAsWithGitCommit) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&)> start;  // leaves a conflict on c.txt
        bool continue_after = false;
    };
    const auto diverge = [](const test_support::TempRepo& r) {
        r.commit_file("c.txt", "base\n", "base");
        r.branch("other");
        r.commit_file("c.txt", "ours\n", "ours");
        r.checkout("other");
        r.commit_file("c.txt", "theirs\n", "theirs");
        r.commit_file("d.txt", "d\n", "second pick");
        r.checkout("main");
    };
    const std::vector<Case> cases{
        {"single cherry-pick",
         [&](auto& r) {
             diverge(r);
             EXPECT_NE(r.git_result({"cherry-pick", "other~1"}).exit_code, 0);
         }},
        {"cherry-pick of two commits",
         [&](auto& r) {
             diverge(r);
             EXPECT_NE(r.git_result({"cherry-pick", "main..other"}).exit_code, 0);
         },
         true},
        {"revert",
         [](auto& r) {
             r.commit_file("c.txt", "one\n", "one");
             r.commit_file("c.txt", "two\n", "two");
             r.commit_file("c.txt", "three\n", "three");
             EXPECT_NE(r.git_result({"revert", "--no-edit", "HEAD~1"}).exit_code, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.start(h.repo);
        h.repo.write_file("c.txt", "resolved\n");
        Twin twin(h.repo);
        const std::string before = state_files(h.repo);
        ASSERT_NE(before, "");

        auto run = run_operation(h, commit_command({from_source("c.txt", source::ConflictFromIndex{sc::ResolutionStrategy::Merged})}));
        expect_success(run);
        git_commit_on(twin.repo(), {{"add", "c.txt"}});
        EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
        EXPECT_EQ(parent_count(h.repo, "HEAD"), 1u);
        if (c.continue_after) {
            ASSERT_NE(state_files(h.repo), "");
            for (const test_support::TempRepo* r : std::initializer_list<const test_support::TempRepo*>{&h.repo, &twin.repo()}) {
                auto continued = r->git_result({"cherry-pick", "--continue"});
                EXPECT_EQ(continued.exit_code, 0) << continued.err;
            }
            EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), twin.repo().rev_parse("HEAD^{tree}"));
            EXPECT_EQ(h.repo.git({"log", "--format=%s"}), twin.repo().git({"log", "--format=%s"}));
        }
        EXPECT_EQ(state_files(h.repo), state_files(twin.repo()));
    }
}

// On an unborn branch the commit has no parent and the branch HEAD names comes into being.
TEST(StageAndCommit, UnbornBranchGetsItsFirstCommit) {
    Harness h;
    h.repo.write_file("a.txt", "a\n");
    h.repo.write_file("dir/b.txt", "b\n");
    Twin twin(h.repo);
    auto run = run_operation(h, commit_command({whole("a.txt"), whole("dir/b.txt")}, "  First  ", "  \n "));
    expect_success(run);
    git_commit_on(twin.repo(), {{"add", "a.txt", "dir/b.txt"}});
    twin.repo().git({"commit", "-q", "--amend", "-m", "First"});
    EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(h.repo.git({"log", "-1", "--format=%P"}), "");
}

// On a detached HEAD the commit goes on HEAD's commit, HEAD stays detached there and no branch
// moves.
TEST(StageAndCommit, DetachedHeadMovesAndStaysDetached) {
    Harness h;
    const std::string base = h.repo.commit_file("a.txt", "a\n", "base");
    h.repo.git({"checkout", "-q", "--detach"});
    h.repo.write_file("a.txt", "a changed\n");
    Twin twin(h.repo);
    auto run = run_operation(h, commit_command({whole("a.txt")}, "Title", "Body text\n"));
    expect_success(run);
    git_commit_on(twin.repo(), {{"add", "a.txt"}});
    twin.repo().git({"commit", "-q", "--amend", "-m", "Title", "-m", "Body text"});
    EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
    EXPECT_EQ(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
    EXPECT_EQ(h.repo.git({"log", "-1", "--format=%P"}), base);
    EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), base);
}

// The refusals of prepare, in their order, change nothing.
TEST(StageAndCommit, RefusalsComeInOrderAndChangeNothing) {
    struct Case {
        const char* name;
        std::string title;
        std::vector<sc::FileModificationIntent> intents;
        sc::BackendError error;
    };
    const std::vector<Case> cases{
        {"blank title", " \t\n\u3000", {whole("a.txt")}, sc::BackendError::git("Commit message cannot be empty")},
        {"blank title and nothing to commit", "\n", {}, sc::BackendError::git("Commit message cannot be empty")},
        {"nothing to commit", "Title", {}, sc::BackendError::git("No files to commit")},
        {"a path Git LFS tracks", "Title", {whole("a.txt"), whole("big.bin")},
         sc::BackendError::generic("Git LFS is not yet supported for commit operations.")},
        // git add: "fatal: x.req: clean filter 'fails' failed".
        {"a required clean filter that fails", "Title", {whole("a.txt"), whole("x.req")},
         sc::BackendError::generic("Failed to create blob from working directory file 'x.req': x.req: clean filter 'fails' "
                                   "failed; class=Filter (24)")},
        {"lines of a file whose required clean filter fails", "Title",
         {whole("a.txt"), from_source("x.req", source::FromPartialStage{{{0, 0, 1}}})},
         sc::BackendError::generic("Failed to create blob from working dir file 'x.req': An unexpected Git error occurred: "
                                   "x.req: clean filter 'fails' failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n*.req filter=fails\n");
        h.repo.git({"config", "filter.fails.clean", "false"});
        h.repo.git({"config", "filter.fails.required", "true"});
        h.repo.commit_file("a.txt", "a\n", "base");
        h.repo.write_file("a.txt", "a changed\n");
        h.repo.write_lfs_pointer("big.bin", "large content");
        h.repo.write_file("x.req", "x\n");
        const std::string before = repository_snapshot(h.repo);
        auto run = run_operation(h, commit_command(c.intents, c.title));
        EXPECT_EQ(run.result, Result<RunOutcome>(std::unexpected(c.error))) << error_text(run.result);
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}

// Content from another commit: the commit and the index take that commit's version, as `git
// restore --staged --source` and `git commit` do, also for a file deleted on disk (which the
// working tree then still lacks).
TEST(StageAndCommit, ContentFromAnotherCommit) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&)> change;
    };
    const std::vector<Case> cases{
        {"the file holds that version", [](auto& r) { r.write_file("a.txt", "a\n"); }},
        {"the file is deleted on disk", [](auto& r) { r.remove_file("a.txt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const std::string base = h.repo.commit_file("a.txt", "a\n", "base");
        h.repo.commit_file("a.txt", "a2\n", "second");
        c.change(h.repo);
        Twin twin(h.repo);
        auto run = run_operation(h, commit_command({from_source("a.txt", source::FromCommit{object_id(base)})}));
        expect_success(run);
        git_commit_on(twin.repo(), {{"restore", "--staged", "--source", base, "--", "a.txt"}});
        EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
    }
}

// Two progress statuses, step 1 of 2 and step 2 of 2 naming the new commit; the operation's
// lines in order.
TEST(StageAndCommit, ReportsTwoStepsAndLogsItsLines) {
    Harness h;
    h.repo.commit_file("a.txt", "a\n", "base");
    h.repo.write_file("a.txt", "a changed\n");
    auto run = run_operation(h, commit_command({whole("a.txt")}),
                             {&git_logic::operations::operation_logger(git_logic::operations::kStageAndCommitLogTarget)});
    expect_success(run);
    const std::string id = h.repo.head();
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const auto& s : run.statuses) {
        const auto& busy = std::get<sc::processor_status::Busy>(s);
        EXPECT_EQ(busy.metadata.op_key, run.op_key);
        ASSERT_TRUE(busy.progress.has_value());
        EXPECT_EQ(busy.progress->total_steps, 2u);
        seen.emplace_back(std::get<sc::progress_step::Message>(busy.progress->step).label, busy.progress->current_step);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"Creating commit from file modifications", 1}, {"Successfully created commit " + id, 2}}));
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "info [" + run.op_key + "] OperationRunner starting",
                             "debug Stage-and-commit: Preparing plan",
                             "info Stage-and-commit: Plan prepared with 1 file modifications",
                             "info [" + run.op_key + "] Preparation successful, starting execute loop",
                             "debug Stage-and-commit: Executing plan",
                             "info Stage-and-commit: Processing 1 file modifications",
                             "info Applying 1 tree modifications",
                             "info Successfully updated HEAD and index",
                             "info Stage-and-commit: Operation completed successfully - created commit " + id,
                             "info [" + run.op_key + "] Operation completed successfully in 0.00ms",
                         }));
}
