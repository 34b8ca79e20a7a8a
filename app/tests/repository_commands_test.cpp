// The repository commands through the dispatcher, against a real application state over a
// temporary application folder and repositories built with git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/commands/repository_commands.hpp"
#include "app/host/diff_scheme.hpp"
#include "app/state_management/global_state.hpp"
#include "app/state_management/repository_context.hpp"
#include "shared_contracts/digest.hpp"
#include "test_support/temp_repo.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace cmd = app::commands;
namespace rd = git_logic::read_ops;
using namespace std::chrono_literals;

namespace {

struct Backend {
    test_support::TempDir dir{"commands"};
    sm::GlobalAppStateHandle state;
    app::host::CommandDispatcher dispatcher;

    Backend() {
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        auto [tx, rx] = sm::make_state_signal_channel();
        auto services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx));
        state = sm::make_global_app_state(services);
        cmd::install_repository_commands(dispatcher, state);
    }
    ~Backend() {
        dispatcher.join();
        state->repository_manager->shutdown_all();
    }

    // The reply as text: the value's JSON, or "ERR " and the rejection's JSON.
    std::string call(std::string_view name, std::string_view args_json) {
        std::promise<app::host::CommandReply> reply;
        app::host::CommandCall call;
        call.name = name;
        call.args = boost::json::parse(args_json).as_object();
        call.respond = [&reply](app::host::CommandReply r) { reply.set_value(std::move(r)); };
        if (!dispatcher.dispatch(std::move(call))) return fmt::format("Command {} not found", name);
        auto r = reply.get_future().get();
        return (r.ok ? "" : "ERR ") + boost::json::serialize(r.value);
    }
};

const std::string kZeros(40, '0');
const std::string kId39(39, 'a');

std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }
std::string err_text(std::string_view text) { return "ERR " + quoted(text); }
std::string err_generic(std::string_view text) { return "ERR {\"Generic\":" + quoted(text) + "}"; }

struct Case {
    const char* name;
    std::string args;
    std::string expected;
};

}  // namespace

TEST(RepositoryCommands, ArgumentsAndNoOpenRepository) {
    Backend backend;
    const std::string no_repo = err_generic("No repository is currently open");
    const std::string not_open = err_generic("RepositoryNotOpen");
    const std::vector<Case> cases = {
        {"get_commit_history_Page", "{}", "Command get_commit_history_Page not found"},
        {" cancel_operation", "{}", "Command  cancel_operation not found"},
        {"cancel_operation", "{}",
         err_text("invalid args `opKey` for command `cancel_operation`: command cancel_operation missing required key opKey")},
        {"cancel_operation", R"({"opKey":5})",
         err_text("invalid args `opKey` for command `cancel_operation`: invalid type: integer `5`, expected a string")},
        {"cancel_operation", R"({"opKey":"op-1"})", no_repo},
        {"cancel_operation", R"({"opKey":""})", err_generic("No operation key given: nothing was cancelled")},
        {"continue_operation", R"({"opKey":"op-1","action":{"type":"Abort"}})", no_repo},
        {"continue_operation", R"({"opKey":"op-1"})",
         err_text("invalid args `action` for command `continue_operation`: command continue_operation missing required key action")},
        {"switch_workspace_branch", R"({"args":{"branch_ref":"refs/heads/main"}})",
         err_text("invalid args `branchRef` for command `switch_workspace_branch`: command switch_workspace_branch missing required key branchRef")},
        {"switch_workspace_branch", R"({"branchRef":null})",
         err_text("invalid args `branchRef` for command `switch_workspace_branch`: invalid type: null, expected a string")},
        {"switch_workspace_branch", R"({"branchRef":""})", no_repo},
        {"cherry_pick_commits", R"({"args":{"commit_ids":[],"target_branch_ref":"refs/heads/main","extra":1}})", no_repo},
        {"cherry_pick_commits", R"({"args":[[],"refs/heads/main"]})", no_repo},
        {"cherry_pick_commits", R"({"args":[[]]})",
         err_text("invalid args `args` for command `cherry_pick_commits`: invalid length 1, expected struct CherryPickArgs with 2 elements")},
        {"cherry_pick_commits", R"({"args":"x"})",
         err_text("invalid args `args` for command `cherry_pick_commits`: invalid type: string \"x\", expected struct CherryPickArgs")},
        {"undo_commit", R"({"args":[]})",
         err_text("invalid args `args` for command `undo_commit`: invalid length 0, expected struct UndoCommitArgs with 1 element")},
        {"undo_commit", R"({"args":{"commit_id":")" + kId39 + R"("}})",
         err_text("invalid args `args` for command `undo_commit`: Invalid OID length: expected 40 characters, got 39")},
        {"create_branch", R"({"args":{"new_branch_name":"b","switch_after_creation":false}})", no_repo},
        {"continue_external_operation", "{}", no_repo},
        {"abort_external_operation", R"({"args":[1,2]})", no_repo},
        {"get_commit_history_page", R"({"startCommitOid":"abc","pageSize":1})",
         err_generic("Invalid start commit OID: Invalid OID length: expected 40 characters, got 3")},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1,"pageToken":"zz"})",
         err_generic("Invalid page token OID: Invalid OID length: expected 40 characters, got 2")},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1})", not_open},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1,"pageToken":null})", not_open},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"("})",
         err_text("invalid args `pageSize` for command `get_commit_history_page`: command get_commit_history_page missing required key pageSize")},
        {"get_commit_details", R"({"ids":[")" + kZeros + R"(","x","y"]})",
         err_generic("Invalid OID: Invalid OID length: expected 40 characters, got 1")},
        {"get_commit_details", R"({"ids":[]})", not_open},
        {"get_file_list_for_range", R"({"startOid":null,"endOid":")" + kZeros + R"(","detectRenames":true})", not_open},
        {"get_file_list_for_range", R"({"endOid":")" + kZeros + R"(","detectRenames":"yes"})",
         err_text("invalid args `detectRenames` for command `get_file_list_for_range`: invalid type: string \"yes\", expected a boolean")},
        {"get_historical_diff", R"({"startOid":")" + kZeros + R"(","endOid":"q","filePath":"a"})",
         err_generic("Invalid end OID: Invalid OID length: expected 40 characters, got 1")},
        {"get_historical_diff", R"({"startOid":"p","endOid":"q","filePath":"a"})",
         err_generic("Invalid start OID: Invalid OID length: expected 40 characters, got 1")},
        {"get_workspace_diff", R"({"headOid":"unborn","filePath":"a.txt"})", not_open},
        {"get_in_memory_conflict_diff", R"({"opKey":"k","filePath":"a.txt"})", not_open},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend.call(c.name, c.args), c.expected) << c.name << " " << c.args;
    }
}

// Every path the page sends is refused before any file is read, with or without a repository.
TEST(RepositoryCommands, PagePathsAreCheckedFirst) {
    Backend backend;
    for (const char* path : {"/etc/passwd", "../outside", "a/../../b", ".git/config", "sub/.GIT/HEAD"}) {
        const auto json = boost::json::serialize(boost::json::string(path));
        for (const auto& reply : {backend.call("get_workspace_diff", R"({"headOid":"h","filePath":)" + json + "}"),
                                  backend.call("get_historical_diff", R"({"endOid":")" + kZeros + R"(","filePath":)" + json + "}"),
                                  backend.call("get_in_memory_conflict_diff", R"({"opKey":"k","filePath":)" + json + "}")}) {
            EXPECT_THAT(reply, testing::StartsWith("ERR {\"Generic\":\"Invalid path ")) << path;
        }
    }
}
