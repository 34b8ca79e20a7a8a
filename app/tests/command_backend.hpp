#pragma once
// A real application state over a temporary application folder, with the repository commands
// installed in a dispatcher, for tests that call commands as the page does.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/repository_commands.hpp"
#include "app/state_management/global_state.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

namespace app_test {

// Waits until a state file's lane of `dispatcher` has run what was queued in it so far; false
// when it did not within the hang guard, or the lane has closed.
inline bool await_state_file_lane(app::host::CommandDispatcher& dispatcher, app::host::CommandLane lane) {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    if (!(*dispatcher.state_file_runner(lane))([ran] { ran->set_value(); })) return false;
    return future.wait_for(test_support::kHangGuard) == std::future_status::ready;
}

struct CommandBackend {
    test_support::TempDir dir;
    std::filesystem::path app_folder = dir.path() / "app";
    app::state_management::GlobalAppStateHandle state;
    app::state_management::StateReceiver signals;  // the state changes the commands announced
    app::host::CommandDispatcher dispatcher;

    // `shared_app_folder`: another backend's application folder, as a second process on the
    // same configuration folder.
    explicit CommandBackend(std::string_view folder_prefix, std::optional<std::filesystem::path> shared_app_folder = {})
        : dir(folder_prefix) {
        namespace sm = app::state_management;
        if (shared_app_folder) app_folder = *shared_app_folder;
        auto persistence = *app::persistence::PersistenceService::create_at(app_folder);
        auto [tx, rx] = sm::make_state_signal_channel();
        auto services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx));
        signals = std::move(*services->take_state_receiver());
        state = sm::make_global_app_state(services);
        app::commands::install_repository_commands(dispatcher, state);
    }
    ~CommandBackend() {
        dispatcher.join();
        state->repository_manager->shutdown_all();
    }
    CommandBackend(const CommandBackend&) = delete;
    CommandBackend& operator=(const CommandBackend&) = delete;

    // The reply as text: the value's JSON, or "ERR " and the rejection's JSON.
    std::string call(std::string_view name, std::string_view args_json) { return call_async(name, args_json).get(); }
    // The same, dispatched now and answered whenever the command answers.
    std::future<std::string> call_async(std::string_view name, std::string_view args_json) {
        auto reply = std::make_shared<std::promise<std::string>>();
        auto answered = reply->get_future();
        app::host::CommandCall call;
        call.name = name;
        call.args = boost::json::parse(args_json).as_object();
        call.respond = [reply](app::host::CommandReply r) {
            reply->set_value((r.ok ? "" : "ERR ") + boost::json::serialize(r.value));
        };
        if (!dispatcher.dispatch(std::move(call))) reply->set_value(fmt::format("Command {} not found", name));
        return answered;
    }
    // Waits until the edits of workspace.json queued so far have landed (those of the commands
    // answered and of the opens made by then); false when they did not within the hang guard.
    bool await_workspace_saves() {
        if (!await_state_file_lane(dispatcher, app::host::CommandLane::WorkspaceFile)) return false;
        auto landed = std::make_shared<std::promise<void>>();
        auto future = landed->get_future();
        state->services->persistence->workspace_edits().submit([](auto&) { return false; },
                                                              [landed](const auto&) { landed->set_value(); });
        return future.wait_for(test_support::kHangGuard) == std::future_status::ready;
    }
};

}  // namespace app_test
