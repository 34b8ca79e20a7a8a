// Start-up and shut-down of the application behind the window, the injected first state and the
// page's start-up, layout and settings commands, over a temporary application folder (APPDATA)
// and repositories built with git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/commands/commands_ui.hpp"
#include "app/commands/repository_commands.hpp"
#include "app/logging.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/startup.hpp"
#include "auth_logic/credential_store.hpp"
#include "shared_contracts/json_writer.hpp"
#include "test_support/fake_http_server.hpp"
#include "test_support/frozen_folder.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/lock_holder.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/stalling_server.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace cmd = app::commands;
namespace ts = test_support;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

struct ScopedAppData {
    std::optional<std::string> old;
    explicit ScopedAppData(const fs::path& dir) {
        if (const char* v = std::getenv("APPDATA")) old = v;
        ::setenv("APPDATA", dir.c_str(), 1);
    }
    ~ScopedAppData() {
        if (old) ::setenv("APPDATA", old->c_str(), 1); else ::unsetenv("APPDATA");
    }
};

const fs::path kAppFolderName = "io.gitstravel.app";

void write_text(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string workspace_json(const std::vector<std::pair<std::string, std::int64_t>>& repositories) {
    sc::WorkspaceState state;
    for (const auto& [path, last] : repositories) state.repositories.push_back({path, last});
    return sc::to_json(state);
}

// The window as the commands see it: events are recorded, the script is kept.
struct FakeWindow : app::host::HostWindow {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, boost::json::value>> events;
    std::string script;
    void emit(std::string event, boost::json::value payload) override {
        std::scoped_lock lock(mutex);
        events.emplace_back(std::move(event), std::move(payload));
        cv.notify_all();
    }
    void show() override {}
    void set_initial_state_script(std::string s) override { script = std::move(s); }
    // The state events seen so far once `count` have arrived (or the hang guard ran out).
    std::vector<boost::json::object> wait_for_states(std::size_t count) {
        std::unique_lock lock(mutex);
        std::vector<boost::json::object> states;
        cv.wait_for(lock, test_support::kHangGuard, [&] {
            states.clear();
            for (const auto& [name, payload] : events)
                if (name == sm::kStateChangedEvent) states.push_back(payload.as_object());
            return states.size() >= count;
        });
        return states;
    }
};

boost::json::object injected_payload(const std::string& script) {
    const std::string prefix = "window.__INITIAL_STATE_PAYLOAD__ = ";
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    EXPECT_TRUE(script.ends_with(";")) << script;
    return boost::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)).as_object();
}

std::string call(app::host::CommandDispatcher& dispatcher, std::string_view name, std::string_view args_json = "{}") {
    std::promise<app::host::CommandReply> reply;
    app::host::CommandCall c;
    c.name = name;
    c.args = boost::json::parse(args_json).as_object();
    c.respond = [&reply](app::host::CommandReply r) { reply.set_value(std::move(r)); };
    if (!dispatcher.dispatch(std::move(c))) return "not found";
    auto r = reply.get_future().get();
    return (r.ok ? "" : "ERR ") + boost::json::serialize(r.value);
}

// A started shell on its own application folder.
struct Started {
    test_support::TempDir dir{"shell"};
    fs::path app_folder = dir.path() / kAppFolderName;
    std::optional<ScopedAppData> env;
    app::shell::Shell shell;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::optional<app::host::CommandDispatcher> dispatcher;

    explicit Started(std::string_view workspace = {}) {
        if (!workspace.empty()) write_text(app_folder / "workspace.json", workspace);
        env.emplace(dir.path());
    }
    void start_and_install(bool wait_for_load = true) {
        ASSERT_TRUE(shell.start());
        if (wait_for_load) shell.wait_for_eager_load();
        dispatcher.emplace(4);
        shell.install(*dispatcher, window);
    }
    ~Started() {
        if (dispatcher) dispatcher->join();
        shell.stop();
    }
};

}  // namespace

TEST(EagerLoadChoice, LargestLastOpenedLaterEntryOnTies) {
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> repositories;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"/a", 5}, {"/b", 9}, {"/c", 7}}, "/b"},
        {{{"/a", 9}, {"/b", 9}, {"/c", 1}}, "/b"},
        {{{"/a", -4}, {"/b", 0}}, "/b"},
        {{{"/a", 0}, {"/b", -1}}, "/a"},
        {{{"/a", 0}, {"/b", 4'000'000'000'000}}, "/b"},
        {{{"C:\\repos\\x\\", 3}}, "C:\\repos\\x\\"},  // exactly as stored
    };
    for (const auto& c : cases) {
        sc::WorkspaceState workspace;
        for (const auto& [path, last] : c.repositories) workspace.repositories.push_back({path, last});
        EXPECT_EQ(app::shell::choose_eager_load_path(workspace), c.expected) << sc::to_json(workspace);
    }
}

TEST(ShellStartup, OpensTheLastRepositoryAndInjectsItsReadyState) {
    test_support::TempRepo older, newest;
    older.commit_file("a.txt", "a\n", "first");
    const std::string head = newest.commit_file("b.txt", "b\n", "only");
    Started app(workspace_json({{older.path().string(), 100}, {newest.path().string(), 200}}));
    test_support::ScopedLogCapture capture({&app::target_logger("git_stravel")});
    app.start_and_install();

    EXPECT_EQ(app.shell.eager_load_path(), newest.path().string());
    EXPECT_EQ(capture.count("Starting eager load of repository: " + newest.path().string()), 1u);
    EXPECT_EQ(capture.count("Eager load completed successfully"), 1u);
    EXPECT_EQ(capture.count("Injecting cached repo state (Ready) with 2 repository entries"), 1u);
    EXPECT_EQ(capture.count("Successfully injected initial state payload into window"), 1u);

    auto payload = injected_payload(app.window->script);
    EXPECT_EQ(boost::json::serialize(payload.at("app_repo_status")), R"({"type":"Ready"})");
    EXPECT_EQ(payload.at("repo_state").at("view_model").at("repository_path").as_string(), newest.path().string());
    EXPECT_EQ(payload.at("repo_state").at("view_model").at("workspace_head").at("head_oid").as_string(), head);
    EXPECT_EQ(boost::json::serialize(payload.at("process_state")),
              R"({"processor_status":"Idle","last_completion_report":null})");
    EXPECT_EQ(boost::json::serialize(payload.at("app_settings")), R"({"authenticated_accounts":[]})");
    const auto& entries = payload.at("repository_entries").as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("status").as_string(), "Active");
    EXPECT_EQ(entries[0].at("path").as_string(), newest.path().string());
}

TEST(ShellStartup, NoRepositoriesGiveTheNoneState) {
    Started app;
    test_support::ScopedLogCapture capture({&app::target_logger("git_stravel")});
    app.start_and_install();
    EXPECT_EQ(capture.count("No recent repositories found - skipping eager load"), 1u);
    EXPECT_EQ(capture.count("Injecting None state (no repository) with 0 repository entries"), 1u);
    auto payload = injected_payload(app.window->script);
    EXPECT_EQ(boost::json::serialize(payload),
              R"({"repo_state":null,"process_state":null,"app_settings":{"authenticated_accounts":[]},)"
              R"("app_repo_status":{"type":"None"},"repository_entries":[]})");
}

TEST(ShellStartup, AFailedEagerLoadEndsInTheHubWithTheFailure) {
    // A folder that is gone, and one that is no repository: the page is never left on "Opening".
    for (const bool exists : {false, true}) {
        test_support::TempDir dir{"missing"};
        if (exists) fs::create_directories(dir.path() / "gone");
        const std::string stored = (dir.path() / "gone").string() + "//";
        const std::string key = (dir.path() / "gone").string();
        Started app(workspace_json({{stored, 1}}));
        test_support::ScopedLogCapture capture({&app::target_logger("git_stravel")});
        app.start_and_install();
        EXPECT_EQ(capture.count("Eager load failed: "), 1u);
        auto payload = injected_payload(app.window->script);
        EXPECT_EQ(payload.at("app_repo_status").at("type").as_string(), "OpenFailed") << exists;
        EXPECT_EQ(payload.at("app_repo_status").at("path").as_string(), key);
        EXPECT_THAT(std::string(payload.at("app_repo_status").at("reason").as_string()),
                    testing::StartsWith("Failed to open repository: "));
        EXPECT_TRUE(payload.at("repo_state").is_null());
        ASSERT_EQ(payload.at("repository_entries").as_array().size(), 1u);

        // A page that missed the injection hears the same from the first broadcast.
        EXPECT_EQ(call(*app.dispatcher, "frontend_ready"), "null");
        const auto states = app.window->wait_for_states(1);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front().at("app_repo_status").at("type").as_string(), "OpenFailed");
    }
}

TEST(ShellStartup, FrontendReadyDeliversQueuedSignalsAndARepeatSendsTheWholeStateAgain) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    Started app(workspace_json({{repo.path().string(), 1}}));
    app.start_and_install();
    test_support::ScopedLogCapture capture({&app::target_logger(cmd::kUiLogTarget)});

    EXPECT_EQ(call(*app.dispatcher, "frontend_ready"), "null");
    EXPECT_EQ(capture.count("StateBroadcaster created and started"), 1u);
    // The eager load's Ready payload waited in the channel for the broadcaster.
    auto first = app.window->wait_for_states(1);
    ASSERT_GE(first.size(), 1u);
    const auto ready = std::find_if(first.begin(), first.end(), [](const boost::json::object& s) {
        return s.at("app_repo_status").is_object() && s.at("app_repo_status").at("type").as_string() == "Ready";
    });
    ASSERT_NE(ready, first.end());
    EXPECT_EQ(ready->at("repo_state").at("view_model").at("repository_path").as_string(), repo.path().string());

    // Nothing sent so far carries the settings: only the repeat asks for them.
    for (const auto& state : app.window->wait_for_states(1)) EXPECT_TRUE(state.at("app_settings").is_null());
    EXPECT_EQ(call(*app.dispatcher, "frontend_ready"), "null");
    EXPECT_EQ(capture.count("StateBroadcaster created and started"), 1u);
    std::optional<boost::json::object> again;
    test_support::eventually([&] {
        for (const auto& state : app.window->wait_for_states(1))
            if (!state.at("app_settings").is_null()) again = state;
        return again.has_value();
    });
    ASSERT_TRUE(again) << "no state event carried the settings";
    // The signals of the repeat are coalesced into one payload with every section.
    EXPECT_EQ(again->at("repository_entries").as_array().size(), 1u);
    EXPECT_EQ(again->at("app_repo_status").at("type").as_string(), "Ready");
    EXPECT_EQ(again->at("repo_state").at("view_model").at("repository_path").as_string(), repo.path().string());
}

TEST(ShellShutdown, WaitsForTheEagerLoadAndEverySession) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    auto app = std::make_unique<Started>(workspace_json({{repo.path().string(), 1}}));
    ASSERT_TRUE(app->shell.start());
    auto state = app->shell.state();
    // The exit comes before the eager load has necessarily finished: stop waits for it and then
    // shuts the session down.
    app->shell.stop();
    EXPECT_EQ(state->repository_manager->active_context(), nullptr);
    EXPECT_TRUE(fs::exists(repo.git_dir() / "git-stravel" / "graph.cache"));
}

TEST(WorkspaceAndSettingsCommands, LoadDefaultsAndSaveKeepsTheManagersListAndTheStoredAccounts) {
    Started app(workspace_json({{"/known/one", 5}}));
    app.start_and_install();
    auto& d = *app.dispatcher;
    EXPECT_EQ(call(d, "load_workspace_state"), R"({"panel_sizes":{},"repositories":[{"path":"/known/one","last_opened":5}]})");
    EXPECT_EQ(call(d, "load_settings"),
              R"({"theme":"Dark","ui_font_size":"Medium","editor_font_size":"Small","auto_fetch_enabled":true,)"
              R"("desktop_notifications_enabled":false,"authenticated_accounts":[]})");
    EXPECT_FALSE(fs::exists(app.app_folder / "settings.json"));

    // The page's copy predates a second repository: the saved file keeps the manager's list.
    test_support::TempRepo second;
    EXPECT_EQ(call(d, "add_repository_to_list", boost::json::serialize(boost::json::object{{"path", second.path().string()}})),
              "null");
    EXPECT_EQ(call(d, "save_workspace_state",
                   R"({"state":{"panel_sizes":{"workspace":321.5},"repositories":[{"path":"/known/one","last_opened":5}]}})"),
              "null");
    auto saved = boost::json::parse(read_text(app.app_folder / "workspace.json"));
    EXPECT_EQ(saved.at("panel_sizes").at("workspace").as_double(), 321.5);
    EXPECT_EQ(saved.at("repositories").as_array().size(), 2u);
    // A state without every field is rejected before anything is written.
    EXPECT_THAT(call(d, "save_workspace_state", R"({"state":{"repositories":[]}})"),
                HasSubstr("invalid args `state` for command `save_workspace_state`"));
    EXPECT_EQ(boost::json::parse(read_text(app.app_folder / "workspace.json")), saved);

    // A sign-in stored an account after the page read its settings.
    write_text(app.app_folder / "settings.json",
               R"({"theme":"Dark","ui_font_size":"Medium","editor_font_size":"Small","auto_fetch_enabled":true,)"
               R"("desktop_notifications_enabled":false,"authenticated_accounts":[{"host":"github.com","username":"octo"}]})");
    EXPECT_EQ(call(d, "save_settings",
                   R"({"state":{"theme":"Light","ui_font_size":"Large","editor_font_size":"Small","auto_fetch_enabled":false,)"
                   R"("desktop_notifications_enabled":true,"authenticated_accounts":[]}})"),
              "null");
    auto settings = boost::json::parse(read_text(app.app_folder / "settings.json"));
    EXPECT_EQ(settings.at("theme").as_string(), "Light");
    EXPECT_EQ(settings.at("auto_fetch_enabled").as_bool(), false);
    EXPECT_EQ(boost::json::serialize(settings.at("authenticated_accounts")), R"([{"host":"github.com","username":"octo"}])");
}

TEST(WorkspaceAndSettingsCommands, AFailedSaveAnswersAPlainStringAndAFolderInTheFilesPlaceIsSetAside) {
    Started app;
    app.start_and_install();
    const std::string workspace_args = R"({"state":{"panel_sizes":{"left":12},"repositories":[]}})";
    const std::string settings_args = R"({"state":{"theme":"Light","ui_font_size":"Medium","editor_font_size":"Small",)"
                                      R"("auto_fetch_enabled":true,"desktop_notifications_enabled":false,"authenticated_accounts":[]}})";
    {
        // Nothing can be written in the application folder.
        test_support::FrozenFolder frozen(app.app_folder);
        ASSERT_TRUE(frozen.frozen());
        const std::string workspace = call(*app.dispatcher, "save_workspace_state", workspace_args);
        EXPECT_THAT(workspace, testing::StartsWith("ERR \"")) << workspace;
        EXPECT_THAT(workspace, HasSubstr("workspace.json"));
        const std::string settings = call(*app.dispatcher, "save_settings", settings_args);
        EXPECT_THAT(settings, testing::StartsWith("ERR \"")) << settings;
    }
    // Folders in the files' places are moved aside, and the saves land.
    fs::create_directories(app.app_folder / "workspace.json" / "blocker");
    fs::create_directories(app.app_folder / "settings.json" / "blocker");
    EXPECT_EQ(call(*app.dispatcher, "save_workspace_state", workspace_args), "null");
    EXPECT_EQ(call(*app.dispatcher, "save_settings", settings_args), "null");
    EXPECT_EQ(boost::json::parse(read_text(app.app_folder / "workspace.json")).at("panel_sizes").at("left").as_double(), 12);
    EXPECT_EQ(boost::json::parse(read_text(app.app_folder / "settings.json")).at("theme").as_string(), "Light");
    int set_aside = 0;
    for (const auto& e : fs::directory_iterator(app.app_folder)) {
        if (e.path().filename().string().find(".json.corrupt-") != std::string::npos) {
            EXPECT_TRUE(fs::is_directory(e.path() / "blocker")) << e.path();
            ++set_aside;
        }
    }
    EXPECT_EQ(set_aside, 2);
}

// Another program holds the state files' locks and does not let go (an instance stopped in the
// middle of a save): the application starts, its loads answer at once, and a save answers, after
// a bounded wait, which file and who holds it.
TEST(WorkspaceAndSettingsCommands, AProgramHoldingTheStateFilesLocksHoldsUpNoStartAndNoLoad) {
    Started app;
    fs::create_directories(app.app_folder);
    write_text(app.app_folder / "settings.json",
               R"({"theme":"Light","ui_font_size":"Medium","editor_font_size":"Small","auto_fetch_enabled":true,)"
               R"("desktop_notifications_enabled":false,"authenticated_accounts":[]})");
    test_support::LockHolder settings(app.app_folder / "settings.json.lock");
    test_support::LockHolder workspace(app.app_folder / "workspace.json.lock");
    test_support::without_waiting_for(
        [&] {
            settings.stop();
            workspace.stop();
        },
        [&] {
            app.start_and_install();
            // The holder never lets go, so any bound ends the same way; a short one keeps the test quick.
            app.shell.state()->services->persistence->set_lock_wait(std::chrono::milliseconds(100));
            EXPECT_THAT(call(*app.dispatcher, "load_settings"), HasSubstr(R"("theme":"Light")"));
            EXPECT_EQ(call(*app.dispatcher, "load_workspace_state"), R"({"panel_sizes":{},"repositories":[]})");
            EXPECT_EQ(call(*app.dispatcher, "save_settings",
                           R"({"state":{"theme":"Dark","ui_font_size":"Medium","editor_font_size":"Small",)"
                           R"("auto_fetch_enabled":true,"desktop_notifications_enabled":false,"authenticated_accounts":[]}})"),
                      fmt::format(R"x(ERR "Failed to save settings.json: another program holds its lock {} (flock, process {})")x",
                                  (app.app_folder / "settings.json.lock").string(), settings.pid()));
        });
}

TEST(TerminalCommand, NeedsAnOpenRepositoryAndStartsInItsFolder) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    {
        Started empty;
        empty.start_and_install();
        EXPECT_EQ(call(*empty.dispatcher, "open_external_terminal"), R"(ERR {"Generic":"No repository open"})");
    }
    Started app(workspace_json({{repo.path().string(), 1}}));
    app.start_and_install();
    const fs::path bin = app.dir.path() / "bin";
    const fs::path record = app.dir.path() / "record";
    write_text(bin / "stub-terminal", "#!/bin/sh\npwd > '" + record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                          record.string() + "'\n");
    fs::permissions(bin / "stub-terminal", fs::perms::owner_all);
    ::setenv("TERMINAL", (bin / "stub-terminal").c_str(), 1);
    const std::string reply = call(*app.dispatcher, "open_external_terminal");
    ::unsetenv("TERMINAL");
    EXPECT_EQ(reply, "null");
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(record); })) << "the stub terminal wrote no record";
    EXPECT_EQ(read_text(record), repo.path().string() + "\n");
}

namespace {

// A started back end whose authors have their avatars on a host that accepts and never answers,
// one picture URL per author, and the answers of the calls it was given, in the order they came.
struct SilentAvatarHost {
    ts::StallingServer host = ts::StallingServer::silent();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> answered;  // command, reply text
    Started app;  // its exit answers what is still waiting: it goes first

    explicit SilentAvatarHost(int authors) {
        sc::AuthorProfiles profiles;
        for (int i = 0; i < authors; ++i) {
            const std::string login = "author" + std::to_string(i);
            profiles.push_back({"github", login, std::nullopt, {login + "@example.com"},
                                fmt::format("http://127.0.0.1:{}/{}.png", host.port(), login)});
        }
        write_text(app.app_folder / "authors.json", sc::to_json(profiles));
        app.start_and_install();
    }
    void dispatch(std::string name, std::string_view args) {
        app::host::CommandCall c;
        c.name = name;
        c.args = boost::json::parse(args).as_object();
        c.respond = [this, name](app::host::CommandReply r) {
            std::lock_guard lock(mutex);
            answered.emplace_back(name, (r.ok ? "" : "ERR ") + boost::json::serialize(r.value));
            cv.notify_all();
        };
        ASSERT_TRUE(app.dispatcher->dispatch(std::move(c)));
    }
    // Asks for the avatars of the first `count` authors and waits until `running` downloads have
    // connected to the host.
    void ask_avatars(int count, int running) {
        for (int i = 0; i < count; ++i)
            dispatch("get_avatar_data", fmt::format(R"({{"authorEmail":"author{}@example.com","authorName":""}})", i));
        for (int i = 0; i < running; ++i) ASSERT_TRUE(host.wait_for_connection()) << "download " << i << " did not start";
    }
    bool wait_answers(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, test_support::kHangGuard, [&] { return answered.size() >= n; });
    }
};

}  // namespace

// Quick and account commands never wait behind avatar downloads that a silent host holds: each
// answers before any download does.
TEST(CommandLanes, QuickAndAccountCommandsAnswerWhileAvatarDownloadsWaitOnASilentHost) {
    auth_logic::set_credential_store(std::make_shared<auth_logic::InMemoryCredentialStore>());
    struct Case {
        std::string command;
        std::string args;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"load_settings", "{}", ""},
        {"remove_authentication", R"({"host":"github.com","username":"octo"})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        SilentAvatarHost backend(8);
        backend.ask_avatars(8, 4);
        backend.dispatch(c.command, c.args);
        ASSERT_TRUE(backend.wait_answers(1));
        {
            std::lock_guard lock(backend.mutex);
            EXPECT_EQ(backend.answered.front().first, c.command) << "it waited for the avatar downloads";
            if (!c.reply.empty()) {
                EXPECT_EQ(backend.answered.front().second, c.reply);
            }
        }
    }
    auth_logic::set_credential_store(nullptr);
}

// At exit the downloads under way are cancelled and the queued ones are answered without
// running, so the process does not wait for the silent host. The exit comes once every call has
// left the avatar lane for the download lane: a call still checking the cache there is a running
// read, which the exit abandons.
TEST(CommandLanes, ExitCancelsRunningAvatarDownloadsAndDropsQueuedOnes) {
    SilentAvatarHost backend(8);
    ts::ScopedLogCapture capture({&app::target_logger(cmd::kRepoReadLogTarget)});
    backend.ask_avatars(8, 4);
    ASSERT_TRUE(ts::eventually([&] { return capture.count("[Avatar System] Not cached; the download waits") == 8; }))
        << "not every call reached the download lane";
    backend.app.dispatcher->join();
    ASSERT_TRUE(backend.wait_answers(8));
    std::lock_guard lock(backend.mutex);
    const std::string dropped =
        "ERR " + boost::json::serialize(app::host::generic_error(app::host::kDroppedAtExitText));
    std::map<std::string, int> replies;
    for (const auto& [name, reply] : backend.answered) ++replies[reply];
    EXPECT_EQ(replies, (std::map<std::string, int>{{"null", 4}, {dropped, 4}}));
    EXPECT_EQ(capture.count("[Avatar System] Failed to fetch avatar: request cancelled"), 4u);
    EXPECT_EQ(capture.count("[Avatar System] Fetching avatar from network"), 4u);
}

// Another program holds settings.json's lock. Twelve settings saves wait for it in the file's own
// lane, so loads, a hand-over to the processor and the account list answer before any save
// does; the saves still queued behind the first are folded into one (the last record wins), and
// once the lock is let go every save is answered and the file holds the last record.
TEST(CommandLanes, SavesWaitingOnAHeldLockHoldNoOtherCommandAndQueuedSavesFold) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    Started app(workspace_json({{repo.path().string(), 1}}));
    app.start_and_install();
    const auto& persistence = app.shell.state()->services->persistence;
    // The saves wait as long as the holder holds; it lets go once the other commands answered.
    persistence->set_lock_wait(std::chrono::duration_cast<std::chrono::milliseconds>(ts::kHangGuard));
    std::atomic<int> written{0};
    persistence->after_temp_written([&](const fs::path& temp) { written += temp.filename().string().starts_with("settings.json."); });
    ts::LockHolder holder(app.app_folder / "settings.json.lock");

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> answered;  // command, reply, in the order they came
    auto dispatch = [&](std::string name, std::string args) {
        app::host::CommandCall c;
        c.name = name;
        c.args = boost::json::parse(args).as_object();
        c.respond = [&, name](app::host::CommandReply r) {
            std::lock_guard lock(mutex);
            answered.emplace_back(name, (r.ok ? "" : "ERR ") + boost::json::serialize(r.value));
            cv.notify_all();
        };
        ASSERT_TRUE(app.dispatcher->dispatch(std::move(c)));
    };
    auto wait_answers = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, ts::kHangGuard, [&] { return answered.size() >= n; });
    };
    constexpr int kSaves = 12;
    for (int i = 1; i <= kSaves; ++i) {
        dispatch("save_settings", fmt::format(R"({{"state":{{"theme":"T{}","ui_font_size":"Medium","editor_font_size":)"
                                              R"("Small","auto_fetch_enabled":true,"desktop_notifications_enabled":false,)"
                                              R"("authenticated_accounts":[]}}}})",
                                              i));
    }
    dispatch("load_workspace_state", "{}");
    dispatch("create_branch", R"({"args":{"new_branch_name":"side","switch_after_creation":false}})");
    dispatch("get_authenticated_accounts", "{}");

    const bool three = wait_answers(3);
    holder.stop();
    ASSERT_TRUE(three);
    {
        std::lock_guard lock(mutex);
        std::set<std::string> first;
        for (std::size_t i = 0; i < 3; ++i) first.insert(answered[i].first);
        EXPECT_EQ(first, (std::set<std::string>{"load_workspace_state", "create_branch", "get_authenticated_accounts"}))
            << "a command waited behind the saves: " << testing::PrintToString(answered);
    }
    ASSERT_TRUE(wait_answers(3 + kSaves));
    std::lock_guard lock(mutex);
    std::map<std::string, std::string> others;
    int saves = 0;
    for (const auto& [name, reply] : answered) {
        if (name != "save_settings") {
            others[name] = reply;
            continue;
        }
        ++saves;
        EXPECT_EQ(reply, "null");
    }
    EXPECT_EQ(saves, kSaves);
    EXPECT_EQ(others.at("create_branch"), "null");
    EXPECT_EQ(others.at("get_authenticated_accounts"), "[]");
    EXPECT_THAT(others.at("load_workspace_state"), HasSubstr(repo.path().string()));
    // The first save, then at most one for the eleven folded behind it.
    EXPECT_LE(written.load(), 2);
    EXPECT_EQ(boost::json::parse(read_text(app.app_folder / "settings.json")).at("theme").as_string(), "T12");
}
