// A whole-file commit stores a working-tree file as `git add -A; git commit` stores it when the
// same commit changes the attributes: the working tree's attributes files count, the index's only
// where the working tree has none.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"

using namespace commit_ops_test;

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

}  // namespace

TEST(CheckinAttributes, AWholeFileCommitReadsTheAttributesGitAddReads) {
    struct Case {
        const char* name;
        std::string before;                  // the committed .gitattributes
        std::optional<std::string> after;    // the working tree's (nothing: deleted)
    };
    const std::vector<Case> cases{
        {"the attributes file deleted", "* text=auto\n", std::nullopt},
        {"the attributes file emptied", "* text=auto\n", ""},
        {"the rule made a comment", "* text=auto\n", "# none\n"},
        {"the rule moved to other files", "*.txt text\n", "*.md text\n"},
        {"the rule kept", "*.txt text\n", "*.txt text\n"},
        {"a rule added", "*.md text\n", "*.md text\n*.txt text\n"},
    };
    for (const Case& c : cases) {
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
