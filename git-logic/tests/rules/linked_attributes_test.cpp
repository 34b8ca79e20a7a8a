// An in-tree .gitattributes or .gitignore that is a symbolic link is not read through, as git
// opens them with O_NOFOLLOW: a filter driver, a line-ending or ident rule named only by the file
// the link points at applies in no diff, status, dirty check or commit, and the linked ignore
// rules ignore nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

TEST(LinkedAttributes, ALinkedAttributesOrIgnoreFileIsNotFollowed) {
    Harness h;
    test_support::TempDir outside("stravel-outside");
    std::ofstream(outside.path() / "attributes") << "* filter=evil\n";
    std::ofstream(outside.path() / "ignore") << "*.log\n";
    h.repo.write_file("a.txt", "one\n");
    fs::create_symlink(outside.path() / "attributes", h.repo.path() / ".gitattributes");
    fs::create_symlink(outside.path() / "ignore", h.repo.path() / ".gitignore");
    h.repo.commit_all("links");
    const fs::path ran = outside.path() / "evil-ran";
    h.repo.git({"config", "filter.evil.clean", "touch '" + ran.string() + "'; sed 's/^/EVIL:/'"});
    h.repo.git({"config", "filter.evil.smudge", "cat"});
    h.repo.write_file("a.txt", "one\ntwo\n");
    h.repo.write_file("u.log", "untracked\n");
    Twin twin(h.repo);

    auto repo = git_logic::repository::open_repository(h.repo.path().string());
    ASSERT_TRUE(repo);
    auto diff = git_logic::diff::compute_file_diff(repo->get(), git_logic::diff::file_diff_request::Workspace{"a.txt"});
    ASSERT_TRUE(diff) << diff.error().display();
    git_logic::status::WorkingTreeStatusOptions options;
    auto status = git_logic::status::compute_working_tree_status(h.repo.path().string(), options);
    ASSERT_TRUE(status) << status.error().display();
    std::vector<std::string> paths;
    for (const auto& file : *status) paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "u.log"}));
    EXPECT_FALSE(fs::exists(ran)) << "the linked attributes were read";

    auto run = run_operation(h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, {whole("a.txt")}}});
    ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    EXPECT_FALSE(fs::exists(ran)) << "the linked attributes were read";
    twin.repo().git({"add", "a.txt"});
    twin.repo().git({"commit", "-q", "-m", "Commit title"});
    EXPECT_FALSE(fs::exists(ran)) << "git read the linked attributes";
    EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
}

// Linked attributes that would convert line endings or collapse `$Id$`, and a linked ignore file
// that would ignore everything: git reads neither, so the status, the diff, the dirty check and
// Discard All answer as on a tree without them (git status, git diff, git clean -fd).
TEST(LinkedAttributes, LinkedLineEndingsIdentAndIgnoreRulesAreNotFollowed) {
    struct Case {
        const char* name;
        std::string attributes;  // what the linked .gitattributes holds
    };
    const std::vector<Case> cases{
        {"line endings", "* text eol=crlf\n"},
        {"ident", "* ident\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        test_support::TempDir outside("stravel-outside");
        std::ofstream(outside.path() / "attributes") << c.attributes;
        std::ofstream(outside.path() / "ignore") << "*\n";
        // Bytes either conversion would change: CRLF line ends, an expanded keyword.
        h.repo.write_file("a.txt", "one\r\n$Id: 0123456789 $\r\n");
        h.repo.commit_all("base");
        fs::create_symlink(outside.path() / "attributes", h.repo.path() / ".gitattributes");
        fs::create_symlink(outside.path() / "ignore", h.repo.path() / ".gitignore");
        h.repo.commit_all("links");
        const fs::path a = h.repo.path() / "a.txt";
        fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));

        auto repo = git_logic::repository::open_repository(h.repo.path().string());
        ASSERT_TRUE(repo);
        const auto our_paths = [&h] {
            auto status = git_logic::status::compute_working_tree_status(h.repo.path().string(), {});
            std::string out;
            if (!status) return status.error().display();
            for (const auto& file : *status) out += file.path + "\n";
            return out;
        };
        const auto git_paths = [](const test_support::TempRepo& repo) {
            std::istringstream lines(repo.status_porcelain());
            std::string out;
            for (std::string line; std::getline(lines, line);) out += line.substr(3) + "\n";
            return out;
        };

        {
            Twin twin(h.repo);
            EXPECT_EQ(our_paths(), git_paths(twin.repo()));
            auto diff = git_logic::diff::compute_file_diff(repo->get(), git_logic::diff::file_diff_request::Workspace{"a.txt"});
            ASSERT_TRUE(diff) << diff.error().display();
            const auto* text = std::get_if<git_logic::diff::file_diff::Text>(&*diff);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->diff.total_additions + text->diff.total_deletions, 0u);
            EXPECT_EQ(twin.repo().git({"diff", "--numstat"}), "");
            auto dirty = git_logic::worktree::is_workspace_dirty(repo->get());
            ASSERT_TRUE(dirty) << dirty.error().display();
            EXPECT_FALSE(*dirty) << "git status: " << twin.repo().status_porcelain();
        }

        // An untracked file the linked rules would ignore: git sees it, so the tree is dirty and
        // Discard All removes it, as git clean -fd does.
        h.repo.write_file("u.txt", "untracked\n");
        Twin twin(h.repo);
        EXPECT_EQ(our_paths(), git_paths(twin.repo()));
        auto dirty = git_logic::worktree::is_workspace_dirty(repo->get());
        ASSERT_TRUE(dirty) << dirty.error().display();
        EXPECT_TRUE(*dirty) << "git status: " << twin.repo().status_porcelain();
        auto run = run_operation(h, rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"clean", "-fdq"});
        twin.repo().git({"checkout", "--", "."});
        EXPECT_EQ(fs::exists(h.repo.path() / "u.txt"), fs::exists(twin.repo().path() / "u.txt"));
        EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
    }
}
