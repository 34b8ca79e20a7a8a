// Operations that write commits sign them as `git commit` would, and without an identity they stop
// before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/repository/write_ops_log.hpp"

using namespace commit_ops_test;

namespace {

// Every object file of the repository, so that a refusal can be shown to have written none.
std::string object_files(const test_support::TempRepo& repo) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo.git_dir() / "objects"))
        if (e.is_regular_file()) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// main: base, two commits; "other" holds one more commit to pick; a.txt changed on disk.
struct Fixture {
    std::string base, first, second, pick;
    explicit Fixture(const test_support::TempRepo& r) {
        base = r.commit_file("a.txt", "a\n", "base");
        r.branch("other");
        first = r.commit_file("b.txt", "b\n", "first");
        second = r.commit_file("c.txt", "c\n", "second");
        r.checkout("other");
        pick = r.commit_file("d.txt", "d\n", "to pick");
        r.checkout("main");
        r.write_file("a.txt", "a changed\n");
        r.git({"config", "--unset", "user.name"});
        r.git({"config", "--unset", "user.email"});
    }
};

// Every operation that writes a commit.
struct Case {
    const char* name;
    std::function<sc::RepositoryCommand(const Fixture&)> command;
};
const std::vector<Case> kCommitCases{
    {"stage and commit",
     [](const Fixture&) {
         return rc::StageAndCommit{{sc::CommitMessage{"Title", std::nullopt}, {whole("a.txt")}}};
     }},
    {"reword",
     [](const Fixture& f) {
         return rc::SplitOrRewordCommit{sc::SplitOrRewordCommitArgs{
             object_id(f.second), {"Reworded", std::nullopt}, {"unused", std::nullopt}, {}, std::nullopt}};
     }},
    {"split",
     [](const Fixture& f) {
         return rc::SplitOrRewordCommit{sc::SplitOrRewordCommitArgs{
             object_id(f.second), {"Newer", std::nullopt}, {"Older", std::nullopt}, {{"c.txt", {}}}, std::nullopt}};
     }},
    {"cherry-pick",
     [](const Fixture& f) {
         return rc::CherryPickCommits{sc::CherryPickArgs{{object_id(f.pick)}, sc::BranchRef("refs/heads/main")}};
     }},
    {"reorder",
     [](const Fixture& f) {
         return rc::ReorderCommits{sc::ReorderCommitsArgs{
             {object_id(f.second)}, object_id(f.first), "before", sc::BranchRef("refs/heads/main")}};
     }},
};

}  // namespace

// With no name or e-mail in the environment or any configuration, committing, rewording,
// splitting, cherry-picking and reordering fail with the text that says how to set one, and the
// repository keeps every object, reference, index entry and file as before.
TEST(CommitIdentity, OperationsWithoutAnIdentityWriteNothing) {
    // Only the repository's own configuration counts here, not the user's.
    write_ops_test::isolate_libgit2_config();
    for (const auto& c : kCommitCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Fixture f(h.repo);
        const std::string before = repository_snapshot(h.repo) + object_files(h.repo);
        ScopedEnvironment env(write_ops_test::no_identity_variables());
        auto run = run_operation(h, c.command(f));
        const std::string text = generic_text(run.result);
        EXPECT_NE(text.find("identity is set"), std::string::npos) << error_text(run.result);
        EXPECT_NE(text.find("git config --global user.name \"Your Name\""), std::string::npos) << text;
        EXPECT_EQ(repository_snapshot(h.repo) + object_files(h.repo), before);
    }
}

// With commit.gpgsign and a signing program in the repository's own configuration, each operation
// writes its commits unsigned, never runs the program, and says in a warning that the commit is
// not signed.
TEST(CommitIdentity, SigningAskedForIsNeverDoneAndSaidSo) {
    write_ops_test::isolate_libgit2_config();
    for (const auto& c : kCommitCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Fixture f(h.repo);
        h.repo.git({"config", "user.name", "Signer"});
        h.repo.git({"config", "user.email", "signer@example.com"});
        // Only the commit takes the change on disk; the others want a clean working tree.
        if (std::string_view(c.name) != "stage and commit") h.repo.git({"checkout", "--", "a.txt"});
        const std::filesystem::path ran = h.repo.git_dir() / "signing-program-ran";
        h.repo.write_file(".git/sign.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n", true);
        h.repo.git({"config", "commit.gpgsign", "true"});
        h.repo.git({"config", "gpg.program", (h.repo.git_dir() / "sign.sh").string()});
        auto run = run_operation(h, c.command(f), {&git_logic::repository::write_ops_logger()});
        ASSERT_TRUE(run.result.has_value()) << error_text(run.result);
        EXPECT_FALSE(std::filesystem::exists(ran));
        EXPECT_EQ(h.repo.git({"log", "-1", "--format=%G?", "main"}), "N");
        const auto warned = std::count_if(run.lines.begin(), run.lines.end(), [](const std::string& line) {
            return line.starts_with("warning Commit ") &&
                   line.find("is not signed although commit.gpgsign is set") != std::string::npos;
        });
        EXPECT_GE(warned, 1) << c.name;
    }
}
