// An in-tree .gitattributes or .gitignore that is a symbolic link is not read through, as git
// opens them with O_NOFOLLOW: a filter driver named only by the file the link points at is not
// run by a diff, the status or a commit, and the linked ignore rules ignore nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/gix_status/working_tree_status.hpp"
#include "git_logic/repository/open_repository.hpp"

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
    git_logic::gix_status::WorkingTreeStatusOptions options;
    auto status = git_logic::gix_status::compute_working_tree_status(h.repo.path().string(), options);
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
