// A whole-file commit stores a working-tree file as `git add -A; git commit` stores it when the
// same commit changes the attributes: the working tree's attributes files count, the index's only
// where the working tree has none.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <filesystem>

#include "../rules/attributes_test_util.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/repository/open_repository.hpp"

using namespace commit_ops_test;
using namespace attributes_test;

namespace {

// Every path `git status` reports, as the page would send them: deleted ones as deletions.
std::vector<sc::FileModificationIntent> every_change(const test_support::TempRepo& repo) {
    std::vector<sc::FileModificationIntent> intents;
    std::istringstream lines(repo.git_result({"status", "--porcelain=v1", "--untracked-files=all"}).out);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(3);
        intents.push_back(line[1] == 'D' ? deletion(path) : whole(path));
    }
    return intents;
}

// "added<TAB>deleted" of the working tree's `path`, as `git diff --numstat` counts them.
std::string git_numstat(const test_support::TempRepo& repo, const std::string& path) {
    const std::string out = repo.git({"diff", "--numstat", "--", path});
    return out.empty() ? "0\t0" : out.substr(0, out.find('\t', out.find('\t') + 1));
}

std::string our_numstat(const test_support::TempRepo& repo, const std::string& path) {
    auto handle = git_logic::repository::open_repository(repo.path().string());
    if (!handle) return "the repository did not open";
    auto diff = git_logic::diff::compute_file_diff(handle->get(), git_logic::diff::file_diff_request::Workspace{path});
    if (!diff) return diff.error().display();
    const auto* text = std::get_if<git_logic::diff::file_diff::Text>(&*diff);
    if (text == nullptr) return "not text";
    return std::to_string(text->diff.total_additions) + "\t" + std::to_string(text->diff.total_deletions);
}

struct AttributesChange {
    const char* name;
    std::string before;                // the committed .gitattributes
    std::optional<std::string> after;  // the working tree's (nothing: deleted)
};

const std::vector<AttributesChange>& attributes_changes() {
    static const std::vector<AttributesChange> cases{
        {"the attributes file deleted", "* text=auto\n", std::nullopt},
        {"the attributes file emptied", "* text=auto\n", ""},
        {"the rule made a comment", "* text=auto\n", "# none\n"},
        {"the rule moved to other files", "*.txt text\n", "*.md text\n"},
        {"the rule kept", "*.txt text\n", "*.txt text\n"},
        {"a rule added", "*.md text\n", "*.md text\n*.txt text\n"},
    };
    return cases;
}

}  // namespace

TEST(CheckinAttributes, AWholeFileCommitReadsTheAttributesGitAddReads) {
    for (const AttributesChange& c : attributes_changes()) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitattributes", c.before);
        h.repo.write_file("a.txt", "one\r\ntwo\r\n");
        h.repo.commit_all("base");
        if (c.after) h.repo.write_file(".gitattributes", *c.after);
        else h.repo.remove_file(".gitattributes");
        h.repo.write_file("a.txt", "one\r\ntwo\r\nthree\r\n");
        Twin twin(h.repo);

        auto run = run_operation(h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, every_change(h.repo)}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"add", "-A"});
        twin.repo().git({"commit", "-q", "-m", "Commit title"});
        EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
        EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
    }
}

// The status, the workspace diff and a commit of single lines read the same attributes files as
// `git status`, `git diff` and `git add -p`: the working tree's, the index's only where the
// working tree has none. b.txt keeps its bytes but not its time, so both sides compare it anew.
TEST(CheckinAttributes, StatusDiffAndLinesReadTheAttributesGitReads) {
    namespace fs = std::filesystem;
    for (const AttributesChange& c : attributes_changes()) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitattributes", c.before);
        h.repo.write_file("a.txt", "one\r\ntwo\r\n");
        h.repo.write_file("b.txt", "same\r\nlines\r\n");
        h.repo.commit_all("base");
        if (c.after) h.repo.write_file(".gitattributes", *c.after);
        else h.repo.remove_file(".gitattributes");
        h.repo.write_file("a.txt", "one\r\ntwo\r\nthree\r\n");
        const fs::path b = h.repo.path() / "b.txt";
        fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(5));
        Twin twin(h.repo);

        EXPECT_EQ(our_status_paths(h.repo), git_status_paths(twin.repo()));
        for (const std::string path : {"a.txt", "b.txt"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(our_numstat(h.repo, path), git_numstat(twin.repo(), path));
        }

        // Every line chosen: the commit holds what `git add a.txt` stores.
        const auto chosen = every_changed_line(h.repo, "a.txt");
        ASSERT_FALSE(chosen.empty());
        auto run = run_operation(
            h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt},
                                   {from_source("a.txt", source::FromPartialStage{chosen})}}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"add", "a.txt"});
        twin.repo().git({"commit", "-q", "-m", "Commit title"});
        EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
    }
}
