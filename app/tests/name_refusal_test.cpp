// Reference and remote names the page sends are refused before any command acts on them: a NUL
// (which libgit2 would take as the end of the name) or any name git refuses. Every command that
// takes one, through the dispatcher, against a clone whose refs are compared before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/state_management/repository_context.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

#include "command_backend.hpp"

namespace {

using test_support::TempRepo;

std::string json_string(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// Everything a refused command could have changed: refs, HEAD, configuration, index.
std::string repository_state(const TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}) + "\n" +
           repo.git({"symbolic-ref", "HEAD"}) + "\n" + repo.git({"config", "--local", "--list"}) + "\n" +
           repo.git({"ls-files", "-s"}) + "\n" + repo.status_porcelain();
}

struct Command {
    const char* name;
    const char* key;           // the argument the rejection names
    const char* kind;          // "reference", "remote", or "revision" (any text without a NUL)
    std::string args_format;   // NAME stands for the name's JSON string
};

}  // namespace

TEST(NameRefusal, EveryCommandRefusesANameGitWouldNotTakeAndChangesNothing) {
    TempRepo origin;
    const std::string c1 = origin.commit_file("a.txt", "1\n", "c1");
    const test_support::TempDir dir("stravel-clone");
    test_support::git_in(dir.path(), {"clone", "-q", origin.path().string(), "clone"});
    const TempRepo repo = TempRepo::at(dir.path() / "clone");
    repo.branch("b1");
    repo.branch("victim");
    const std::string c2 = repo.commit_file("a.txt", "2\n", "c2");
    const std::string c3 = repo.commit_file("a.txt", "3\n", "c3");
    origin.commit_empty("only on origin");  // a fetch that ran would move origin/main

    const std::string message = R"({"title":"t","body":null})";
    const std::vector<Command> commands = {
        {"switch_workspace_branch", "branchRef", "reference", R"({"branchRef":NAME})"},
        {"reorder_commits", "args", "reference",
         R"({"args":{"commit_ids_to_move":[")" + c3 + R"("],"target_commit_id":")" + c2 +
             R"(","placement":"before","target_branch_ref":NAME}})"},
        {"cherry_pick_commits", "args", "reference", R"({"args":{"commit_ids":[")" + c3 + R"("],"target_branch_ref":NAME}})"},
        {"split_or_reword_commit", "args", "reference",
         R"({"args":{"commit_id":")" + c3 + R"(","first_commit_message":)" + message +
             R"(,"second_commit_message":)" + message + R"(,"partial_file_operations":[],"target_branch_ref":NAME}})"},
        {"fetch_from_remote", "args", "remote", R"({"args":{"remote_name":NAME}})"},
        {"push_to_remote", "args", "remote", R"({"args":{"mode":"ForceWithLease","remote_name":NAME,"set_upstream":true}})"},
        {"fast_forward_branch", "args", "reference", R"({"args":{"branch_to_update":NAME,"target_ref":"refs/heads/main"}})"},
        {"fast_forward_branch", "args", "reference", R"({"args":{"branch_to_update":"refs/heads/b1","target_ref":NAME}})"},
        {"reset_branch_to_ref", "args", "reference", R"({"args":{"branch_to_reset":NAME,"target_ref":"HEAD"}})"},
        {"reset_branch_to_ref", "args", "revision", R"({"args":{"branch_to_reset":"refs/heads/b1","target_ref":NAME}})"},
        {"merge_branch", "args", "reference", R"({"args":{"source_branch_ref":NAME,"target_branch_ref":"refs/heads/main"}})"},
        {"merge_branch", "args", "reference", R"({"args":{"source_branch_ref":"refs/heads/main","target_branch_ref":NAME}})"},
        {"rebase_branch", "args", "reference", R"({"args":{"base_branch_ref":NAME,"branch_to_rebase_ref":"refs/heads/b1"}})"},
        {"rebase_branch", "args", "reference", R"({"args":{"base_branch_ref":"refs/heads/main","branch_to_rebase_ref":NAME}})"},
        {"create_branch", "args", "reference",
         R"({"args":{"new_branch_name":"fresh","source_ref":NAME,"switch_after_creation":true}})"},
        {"delete_branch", "args", "reference", R"({"args":{"branch_ref_to_delete":NAME}})"},
    };
    // Each name would reach a real branch or remote if it were cut at the bad part.
    const std::vector<std::string> refs = {std::string("refs/heads/b1\0zz", 16), "refs/heads/b1/..", "refs/heads/b1@{0}",
                                           "refs/heads/b1.lock", ""};
    // An empty remote name asks for the remote git would pick, so it is no refusal.
    const std::vector<std::string> remotes = {std::string("origin\0zz", 9), "origin/..", "origin@{0}", "origin.lock"};
    const std::vector<std::string> revisions = {std::string("HEAD\0~1", 7)};

    app_test::CommandBackend backend("name-refusal");
    ASSERT_TRUE(backend.state->repository_manager->switch_to(repo.path().string()).has_value());
    auto context = backend.state->repository_manager->active_context();
    const std::string before = repository_state(repo);
    for (const auto& command : commands) {
        const std::string_view kind = command.kind;
        for (const auto& name : kind == "remote" ? remotes : kind == "revision" ? revisions : refs) {
            std::string args = command.args_format;
            args.replace(args.find("NAME"), 4, json_string(name));
            const std::string reply = backend.call(command.name, args);
            EXPECT_THAT(reply, testing::StartsWith(fmt::format("ERR \"invalid args `{}` for command `{}`: invalid value: string ",
                                                               command.key, command.name)))
                << args;
            EXPECT_THAT(reply, testing::HasSubstr(fmt::format("expected a {} name git accepts (", kind))) << args;
        }
    }
    // A command that is taken runs after anything queued before it: once it has finished, nothing
    // else may have changed.
    EXPECT_EQ(backend.call("delete_branch", R"({"args":{"branch_ref_to_delete":"refs/heads/victim"}})"), "null");
    ASSERT_TRUE(test_support::eventually([&] { return context->last_completion_report->read().has_value(); }));
    EXPECT_EQ(repo.git_result({"rev-parse", "--verify", "-q", "refs/heads/victim"}).exit_code, 1);
    repo.git({"branch", "-q", "victim", c1});
    EXPECT_EQ(repository_state(repo), before);
}
