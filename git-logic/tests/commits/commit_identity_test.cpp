// Author and committer of new commits found as `git commit` finds them, and messages ended as it
// ends them: the commit objects are compared byte for byte with git's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/commits/unreferenced_commit.hpp"
#include "test_support/process.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempRepo;
using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The identity variables as given, every other one unset.
Variables only(const Variables& given) {
    Variables all = no_identity_variables();
    // Starting from the complete list keeps nullopt for whatever a case leaves out, so the
    // variables of the machine running the test cannot leak in. A name that the list does not
    // contain is dropped without notice.
    for (auto& [name, value] : all)
        for (const auto& [n, v] : given)
            if (n == name) value = v;
    return all;
}

// `git commit --allow-empty -m title [-m body]` with exactly these identity variables.
test_support::ProcessResult git_commit_with(const TempRepo& repo, const Variables& variables, const std::string& title,
                                            const std::optional<std::string>& body) {
    std::vector<std::string> argv{"env"};
    for (const auto& [name, value] : variables)
        if (!value) argv.insert(argv.end(), {"-u", name});
    // The assignments need a loop of their own: env stops reading options at the first NAME=value,
    // and a later -u would be taken for the command to run.
    for (const auto& [name, value] : variables)
        if (value) argv.push_back(name + "=" + *value);
    // The new commit has the same tree as its parent, which git refuses without --allow-empty.
    argv.insert(argv.end(), {"git", "commit", "-q", "--allow-empty", "-m", title});
    if (body) argv.insert(argv.end(), {"-m", *body});
    return test_support::run_process(argv, test_support::git_options(repo.path()));
}

}  // namespace

// Names, e-mails and dates from the environment and the configuration, in git's order, and the
// message cleaned up as git cleans up `-m`: the same commit object as `git commit` writes.
TEST(CommitIdentity, NewCommitsEqualGitCommitWithTheSameEnvironment) {
    // Each entry of config is the argument list of one git command, run in the repository before
    // the commits are made.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> config;
        Variables variables;
        std::string title;
        std::optional<std::string> body;
    };
    // Both dates are fixed because the two commits are made one after the other; with the clock's
    // time they could differ by a second and so in their ids. Author and committer differ in time
    // and zone, so mixing them up would show.
    const Variables dates{{"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"GIT_COMMITTER_DATE", "1700000100 +0100"}};
    auto with_dates = [&](Variables v) {
        v.insert(v.end(), dates.begin(), dates.end());
        return v;
    };
    // In the second case the cleanup leaves "Title", an empty line, "first", an empty line and
    // "second": blanks at line ends go, and a run of empty lines becomes one. The date cases cover
    // seconds since the epoch with and without "@", ISO 8601 and the e-mail form, with zones on
    // both sides of UTC and with none.
    const std::vector<Case> cases{
        {"configured user, title alone", {}, dates, "Title", std::nullopt},
        {"body with trailing blanks and runs of empty lines", {}, dates, "Title  ", "first   \n\n\n\nsecond\t\n\n"},
        {"environment over configuration",
         {},
         {{"GIT_AUTHOR_NAME", "Env Author"}, {"GIT_AUTHOR_EMAIL", "env.author@example.org"},
          {"GIT_COMMITTER_NAME", "Env Committer"}, {"GIT_COMMITTER_EMAIL", "env.committer@example.org"},
          {"GIT_AUTHOR_DATE", "@1600000000 -0700"}, {"GIT_COMMITTER_DATE", "2024-02-29T12:34:56+01:00"}},
         "Environment",
         "body"},
        {"author.* and committer.* over user.*",
         {{"config", "author.name", "Config Author"}, {"config", "committer.email", "committer@config.example"}},
         {{"GIT_AUTHOR_DATE", "Thu, 07 Apr 2005 22:13:13 +0200"}, {"GIT_COMMITTER_DATE", "2005-04-07 22:13:13 -0330"}},
         "Config keys",
         std::nullopt},
        {"EMAIL when no e-mail is configured",
         {{"config", "--unset", "user.email"}},
         with_dates({{"EMAIL", "from.email@example.org"}}),
         "Email variable",
         std::nullopt},
        {"a date without a zone is local time",
         {},
         {{"GIT_AUTHOR_DATE", "2005-04-07T22:13:13"}, {"GIT_COMMITTER_DATE", "2010-01-02 03:04:05"}},
         "Local dates",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each case keeps one case's configuration out of the next.
        TempRepo repo;
        const std::string base = repo.commit_file("a.txt", "a\n", "base");
        for (const auto& command : c.config) repo.git(command);
        const Variables variables = only(c.variables);

        // Declared outside the block so that the result outlives the changed environment; it
        // starts as an error because there is no commit yet to hold.
        sc::Result<sc::ObjectId> ours = std::unexpected(sc::BackendError::generic("not run"));
        {
            // The variables are set in this process only while our commit is made. The git command
            // receives the same ones through its env arguments.
            ScopedEnvironment env(variables);
            auto handle = open_repo(repo.path());
            const std::vector<sc::ObjectId> parents{oid(base)};
            // This has to run before git commits: both commits need the base as parent, and HEAD
            // moves with git's. Were HEAD moved here already, git's commit would get another
            // parent and the comparison would fail.
            ours = git_logic::commits::create_unreferenced_commit(handle.get(), oid(repo.rev_parse("HEAD^{tree}")), parents,
                                                  {c.title, c.body}, std::nullopt, std::nullopt);
        }
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        auto theirs = git_commit_with(repo, variables, c.title, c.body);
        ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
        // The texts are compared first because a mismatch then shows the differing line, which two
        // unequal ids would not.
        EXPECT_EQ(repo.git({"cat-file", "commit", ours->to_hex()}), repo.git({"cat-file", "commit", "HEAD"}));
        // The id is a hash over the whole object, so this also catches a difference the printed
        // text might not show.
        EXPECT_EQ(ours->to_hex(), repo.head());
    }
}

// Without a name or an e-mail nothing is written, and the text says how to set one; a date git
// cannot read is refused the same way.
TEST(CommitIdentity, MissingIdentityOrUnreadableDateIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> config;
        Variables variables;
        std::vector<std::string> expected;  // parts of the text
    };
    // Each case breaks one thing. With only the e-mail missing, the name alone must not be enough.
    // With a complete author, the message has to name the committer instead. In the last case the
    // configured identity is untouched, so the date is the sole reason to refuse.
    const std::vector<Case> cases{
        {"nothing configured",
         {{"config", "--unset", "user.name"}, {"config", "--unset", "user.email"}},
         {},
         {"No author identity is set", "git config --global user.name \"Your Name\"",
          "git config --global user.email \"you@example.com\"", "GIT_AUTHOR_NAME and GIT_AUTHOR_EMAIL"}},
        {"no e-mail anywhere", {{"config", "--unset", "user.email"}}, {}, {"No author identity is set"}},
        {"author from the environment, no committer",
         {{"config", "--unset", "user.name"}, {"config", "--unset", "user.email"}},
         {{"GIT_AUTHOR_NAME", "A"}, {"GIT_AUTHOR_EMAIL", "a@example.org"}},
         {"No committer identity is set", "GIT_COMMITTER_NAME and GIT_COMMITTER_EMAIL"}},
        {"an empty name is no name", {{"config", "user.name", ""}}, {}, {"No author identity is set"}},
        {"unreadable date", {}, {{"GIT_AUTHOR_DATE", "not a date"}}, {"Invalid date format in GIT_AUTHOR_DATE: 'not a date'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        const std::string base = repo.commit_file("a.txt", "a\n", "base");
        for (const auto& command : c.config) repo.git(command);
        // Taken after the base commit and the configuration, so that any difference at the end
        // comes from the refused commit.
        const std::string objects = repo.git({"count-objects", "-v"});
        // Here the environment stays changed until the end of the round; the git commands run
        // under it only read.
        ScopedEnvironment env(only(c.variables));
        auto handle = open_repo(repo.path());
        const std::vector<sc::ObjectId> parents{oid(base)};
        auto made = git_logic::commits::create_unreferenced_commit(handle.get(), oid(repo.rev_parse("HEAD^{tree}")), parents,
                                                   {"Title", std::nullopt}, std::nullopt, std::nullopt);
        // ASSERT leaves the test here if a commit was made, since error() may not be called on a
        // result that holds a value.
        ASSERT_FALSE(made.has_value());
        const std::string text = made.error().display();
        for (const auto& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
        // The same counts as before show that the refusal came before any object was written, not
        // after.
        EXPECT_EQ(repo.git({"count-objects", "-v"}), objects);
    }
}
