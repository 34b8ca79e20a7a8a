#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/logging.hpp"
#include "app/state_management/app_services.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;

namespace {

struct Services {
    test_support::TempDir dir{"services"};
    std::shared_ptr<sm::AppServices> services;
    explicit Services(std::size_t capacity = sm::kStateSignalChannelCapacity) {
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        auto [tx, rx] = shared_contracts::concurrency::bounded_queue<sm::StateSignal>(capacity);
        services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx));
    }
};

}  // namespace

TEST(AppServices, ReceiverIsTakenOnceAndKeepsEarlierSignalsInOrder) {
    Services s;
    EXPECT_TRUE(s.services->state_receiver_pending());
    ASSERT_TRUE(s.services->state_sender.send(sm::state_signal::RepositoryListUpdated{}).has_value());
    ASSERT_TRUE(s.services->state_sender.send(sm::state_signal::BroadcastReadyPayload{}).has_value());
    auto rx = s.services->take_state_receiver();
    ASSERT_TRUE(rx.has_value());
    EXPECT_FALSE(s.services->state_receiver_pending());
    EXPECT_FALSE(s.services->take_state_receiver().has_value());
    auto first = rx->try_recv();
    auto second = rx->try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<sm::state_signal::RepositoryListUpdated>(*first));
    EXPECT_TRUE(std::holds_alternative<sm::state_signal::BroadcastReadyPayload>(*second));
}

TEST(AppServices, FullChannelSenderWaitsForTheFirstTake) {
    Services s(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.services->state_sender.send(sm::state_signal::RepoState{}).has_value());
    auto blocked = std::async(std::launch::async, [&] { return s.services->state_sender.send(sm::state_signal::AppSettings{}); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    auto rx = s.services->take_state_receiver();
    ASSERT_TRUE(rx.has_value());
    ASSERT_TRUE(rx->recv().has_value());
    EXPECT_TRUE(blocked.get().has_value());
}

TEST(AppServices, DroppingTheParkedReceiverReleasesWaitingSenders) {
    Services s(1);
    ASSERT_TRUE(s.services->state_sender.send(sm::state_signal::RepoState{}).has_value());
    auto blocked = std::async(std::launch::async, [&] { return s.services->state_sender.send(sm::state_signal::RepoState{}); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_TRUE(s.services->drop_parked_state_receiver());
    auto result = blocked.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), shared_contracts::concurrency::SendError::Closed);
    EXPECT_FALSE(s.services->drop_parked_state_receiver());
    EXPECT_FALSE(s.services->state_sender.send(sm::state_signal::RepoState{}).has_value());
}

TEST(AppServices, AuthorCacheFromFileAndReload) {
    test_support::ScopedLogCapture capture({&app::target_logger(sm::kGlobalStateLogTarget)});
    Services s;
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"info Initialized AuthorCache with 0 profiles"});
    ASSERT_TRUE(s.services->persistence
                    ->save_author_profiles({{"github", "octo", std::nullopt, {"o@example.com"}, "https://a/o"},
                                            {"github", "octo", std::nullopt, {}, ""}})
                    .has_value());
    EXPECT_EQ(s.services->author_cache->profile_key_for_email("o@example.com"), std::nullopt);
    s.services->reload_author_cache();
    EXPECT_EQ(s.services->author_cache->profile_key_for_email("o@example.com"), "github:octo");
    EXPECT_EQ(capture.lines().back(), "info Reloaded AuthorCache with 2 profiles");
}

TEST(AppServices, CreationFailureIsReportedForTheFatalMessage) {
    test_support::TempDir dir{"services"};
    {
        std::ofstream(dir.path() / "file") << "x";
    }
    const char* old = std::getenv("APPDATA");
    const std::string saved = old ? old : "";
    ::setenv("APPDATA", (dir.path() / "file").c_str(), 1);
    auto [tx, rx] = sm::make_state_signal_channel();
    auto made = sm::create_app_services(std::move(tx), std::move(rx));
    if (old) ::setenv("APPDATA", saved.c_str(), 1); else ::unsetenv("APPDATA");
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().starts_with("Failed to initialize PersistenceService: Failed to create config directory "))
        << made.error();
}

TEST(AppServices, UnreadableStateFilesAreSetAsideAtStartAndThePageIsToldOnceWhere) {
    namespace fs = std::filesystem;
    test_support::TempDir dir{"services"};
    const fs::path folder = dir.path() / "app";
    auto persistence = *app::persistence::PersistenceService::create_at(folder);
    persistence->set_unix_clock([] { return std::int64_t{1700000000}; });
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; };
    write("settings.json", "{ not json");
    write("authors.json", R"([{"provider":1}])");
    // A broken file whose backup is readable: the file is kept aside before the backup takes its
    // place, and the page is told.
    write("workspace.json", "{broken");
    write("workspace.json.bak", R"({"panel_sizes":{},"repositories":[{"path":"/r","last_opened":1}]})");

    auto notices = [&] {
        auto [tx, rx] = sm::make_state_signal_channel();
        sm::AppServices services(persistence, std::move(tx), std::move(rx));
        auto receiver = services.take_state_receiver();
        std::vector<std::string> out;
        while (auto signal = receiver->try_recv()) {
            if (auto* event = std::get_if<sm::state_signal::BackendEvent>(&*signal)) {
                if (auto* notice = std::get_if<sc::backend_event::Notice>(&event->event)) out.push_back(notice->message);
            }
        }
        return out;
    };
    auto told = [&](const std::string& name) {
        return (folder / name).string() + " could not be read and was set aside as " + (folder / name).string() +
               ".corrupt-1700000000; the defaults are used in its place.";
    };
    const std::string restored = (folder / "workspace.json").string() + " could not be read and was set aside as " +
                                 (folder / "workspace.json.corrupt-1700000000").string() + "; its backup " +
                                 (folder / "workspace.json.bak").string() + " was restored in its place.";
    EXPECT_EQ(notices(), (std::vector<std::string>{told("settings.json"), restored, told("authors.json")}));
    EXPECT_FALSE(fs::exists(folder / "settings.json"));
    auto read = [&](const std::string& name) {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read("settings.json.corrupt-1700000000"), "{ not json");
    EXPECT_EQ(read("workspace.json.corrupt-1700000000"), "{broken");
    EXPECT_EQ(persistence->load_workspace().repositories.size(), 1u);
    // Told once: the next start finds nothing to set aside.
    EXPECT_TRUE(notices().empty());
}

// A state file that becomes unreadable while the application runs (a hand edit gone wrong) is
// kept aside by whichever load or save meets it first, and the page is told once which file.
TEST(AppServices, StateFilesThatBecomeUnreadableLaterAreSetAsideAndToldToo) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        bool stale_backup;  // a valid "workspace.json.bak" left over from an interrupted save
        std::function<void(app::persistence::PersistenceService&)> meet;
    };
    const std::string hand_edit = R"({"panel_sizes":{"left":30},"repositories":[{"path":"/hand-added")";
    const std::vector<Case> cases = {
        {"a save", false,
         [](auto& p) { ASSERT_TRUE(p.save_workspace(sc::WorkspaceState{}).has_value()); }},
        {"an update", false,
         [](auto& p) { ASSERT_TRUE(p.update_workspace([](sc::WorkspaceState&) { return true; }).has_value()); }},
        {"a load with a stale backup", true, [](auto& p) { (void)p.load_workspace(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services s;
        s.services->persistence->set_unix_clock([] { return std::int64_t{1700000001}; });
        auto receiver = s.services->take_state_receiver();
        const fs::path folder = s.services->persistence->config_dir();
        std::ofstream(folder / "workspace.json") << hand_edit;
        if (c.stale_backup) std::ofstream(folder / "workspace.json.bak") << R"({"panel_sizes":{},"repositories":[]})";
        c.meet(*s.services->persistence);

        std::vector<std::string> notices;
        while (auto signal = receiver->try_recv()) {
            if (auto* event = std::get_if<sm::state_signal::BackendEvent>(&*signal)) {
                if (auto* notice = std::get_if<sc::backend_event::Notice>(&event->event)) notices.push_back(notice->message);
            }
        }
        const fs::path kept = folder / "workspace.json.corrupt-1700000001";
        const std::string tail = c.stale_backup
                                     ? "; its backup " + (folder / "workspace.json.bak").string() + " was restored in its place."
                                     : "; the defaults are used in its place.";
        EXPECT_EQ(notices, std::vector<std::string>{(folder / "workspace.json").string() +
                                                    " could not be read and was set aside as " + kept.string() + tail});
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), hand_edit);
    }
}
