/*
 * Tests the services object that ties the signal channel, the persistence and the author cache
 * together. The first tests follow the channel's receiver, which stays parked in the services
 * until it is taken or dropped. The later ones put damaged, oversized or misplaced files in a
 * temporary application folder, start the services and read the notices meant for the page from
 * the channel. A fixed clock makes the names of files set aside predictable. Draining the channel
 * consumes it, so a second drain shows only what came later.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <thread>

#include "app/logging.hpp"
#include "app/state_management/app_services.hpp"
#include "shared_contracts/json_reader.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;

namespace {

// The folder is declared before the services, so it is destroyed after them and is still there
// while they shut down.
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

// Signals sent before anyone has taken the receiver wait in the channel. The first take hands them
// over; a second take gets nothing, so there is one consumer.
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

// With a capacity of 3, three signals fit while the receiver is parked, and the fourth send has to
// wait for room.
TEST(AppServices, FullChannelSenderWaitsForTheFirstTake) {
    Services s(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.services->state_sender.send(sm::state_signal::RepoState{}).has_value());
    auto blocked = std::async(std::launch::async, [&] { return s.services->state_sender.send(sm::state_signal::AppSettings{}); });
    // A timeout is the expected result here: the send must still be waiting after 50 ms.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    auto rx = s.services->take_state_receiver();
    ASSERT_TRUE(rx.has_value());
    // Receiving one of the three queued signals leaves two, so the waiting send finds a slot and
    // succeeds.
    ASSERT_TRUE(rx->recv().has_value());
    EXPECT_TRUE(blocked.get().has_value());
}

// Dropping the parked receiver closes the channel. A sender already waiting must wake with Closed
// instead of waiting for a consumer that will not come.
TEST(AppServices, DroppingTheParkedReceiverReleasesWaitingSenders) {
    Services s(1);
    ASSERT_TRUE(s.services->state_sender.send(sm::state_signal::RepoState{}).has_value());
    auto blocked = std::async(std::launch::async, [&] { return s.services->state_sender.send(sm::state_signal::RepoState{}); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_TRUE(s.services->drop_parked_state_receiver());
    auto result = blocked.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), shared_contracts::concurrency::SendError::Closed);
    // The second drop finds nothing parked and says so. Later sends fail because of the closed
    // channel, not because the queue is full.
    EXPECT_FALSE(s.services->drop_parked_state_receiver());
    EXPECT_FALSE(s.services->state_sender.send(sm::state_signal::RepoState{}).has_value());
}

TEST(AppServices, AuthorCacheFromFileAndReload) {
    // The capture has to stand before the services are built, because the first expected line is
    // logged during their construction.
    test_support::ScopedLogCapture capture({&app::target_logger(sm::kGlobalStateLogTarget)});
    Services s;
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"info Initialized AuthorCache with 0 profiles"});
    // Both entries have the same provider and login, but the second has no e-mail. The reload
    // below counts 2 profiles, so the count is of entries in the file, not of distinct accounts.
    ASSERT_TRUE(s.services->persistence
                    ->save_author_profiles({{"github", "octo", std::nullopt, {"o@example.com"}, "https://a/o"},
                                            {"github", "octo", std::nullopt, {}, ""}})
                    .has_value());
    // Saving writes the file and leaves the cache in memory as it was; the address is found only
    // after the reload.
    EXPECT_EQ(s.services->author_cache->profile_key_for_email("o@example.com"), std::nullopt);
    s.services->reload_author_cache();
    EXPECT_EQ(s.services->author_cache->profile_key_for_email("o@example.com"), "github:octo");
    EXPECT_EQ(capture.lines().back(), "info Reloaded AuthorCache with 2 profiles");
}

// APPDATA points at a plain file, so the configuration folder below it cannot be created. The
// error must come back as text and not as a services object.
TEST(AppServices, CreationFailureIsReportedForTheFatalMessage) {
    test_support::TempDir dir{"services"};
    {
        std::ofstream(dir.path() / "file") << "x";
    }
    const char* old = std::getenv("APPDATA");
    // The value is copied before setenv changes the variable, as that may invalidate the pointer.
    // Afterwards old is used just to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("APPDATA", (dir.path() / "file").c_str(), 1);
    auto [tx, rx] = sm::make_state_signal_channel();
    auto made = sm::create_app_services(std::move(tx), std::move(rx));
    // The environment is restored before the assertions, so a failing one cannot leave the changed
    // APPDATA to later tests.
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
    // Fixes the number in the names of files set aside: settings.json becomes
    // settings.json.corrupt-1700000000.
    persistence->set_unix_clock([] { return std::int64_t{1700000000}; });
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; };
    write("settings.json", "{ not json");
    // This one is well-formed JSON, but its provider is a number and the other members are
    // lacking, so it fails as a record and not as text.
    write("authors.json", R"([{"provider":1}])");
    // A broken file whose backup is readable: the file is kept aside before the backup takes its
    // place, and the page is told.
    write("workspace.json", "{broken");
    write("workspace.json.bak", R"({"panel_sizes":{},"repositories":[{"path":"/r","last_opened":1}]})");

    // Each call stands for one start of the application over the same folder. The notices are
    // queued while the services are being built, so they can be read from the receiver straight
    // afterwards.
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
    // The order is part of the expectation: settings, then workspace, then authors.
    EXPECT_EQ(notices(), (std::vector<std::string>{told("settings.json"), restored, told("authors.json")}));
    EXPECT_FALSE(fs::exists(folder / "settings.json"));
    auto read = [&](const std::string& name) {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // What was set aside must hold the exact bytes of the damaged file, so that the user can still
    // recover something from it.
    EXPECT_EQ(read("settings.json.corrupt-1700000000"), "{ not json");
    EXPECT_EQ(read("workspace.json.corrupt-1700000000"), "{broken");
    // The one repository comes from the backup; the defaults would have given an empty list.
    EXPECT_EQ(persistence->load_workspace().repositories.size(), 1u);
    // Told once: the next start finds nothing to set aside.
    EXPECT_TRUE(notices().empty());
}

namespace {

namespace fs = std::filesystem;

// What stands at a path, for comparing the thing set aside with what was there: a file's bytes,
// a folder's entries, a link's target, or the kind of anything else.
std::string shape_of(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is described as itself. With status, a link
    // to a folder would be taken for the folder.
    const auto status = fs::symlink_status(p, ec);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(p, ec).string();
    if (fs::is_directory(status)) {
        // Directory iteration has no fixed order, so the names are sorted to make two descriptions
        // of the same folder equal.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.insert(e.path().filename().string());
        std::string out = "folder:";
        for (const auto& n : names) out += " " + n;
        return out;
    }
    if (fs::is_fifo(status)) return "fifo";
    // A path where nothing exists ends up here too, which lets the tests compare absence like any
    // other shape.
    if (!fs::is_regular_file(status)) return "nothing";
    std::ifstream in(p, std::ios::binary);
    // The prefix keeps an empty file apart from an absent one. A file that cannot be opened also
    // gives the bare prefix, so for such a file only the kind is compared.
    return "file " + std::string(std::istreambuf_iterator<char>(in), {});
}

// Empties the channel and keeps the notice texts in order; signals of other kinds are consumed and
// dropped. A later call on the same receiver therefore shows only newer notices.
std::vector<std::string> notices_in(sm::StateReceiver& receiver) {
    std::vector<std::string> out;
    while (auto signal = receiver.try_recv()) {
        if (auto* event = std::get_if<sm::state_signal::BackendEvent>(&*signal)) {
            if (auto* notice = std::get_if<sc::backend_event::Notice>(&event->event)) out.push_back(notice->message);
        }
    }
    return out;
}

}  // namespace

// Whatever stands at a state file's place and is not a readable file of its record at the end of
// any links, whichever load or save meets it first (at start-up, or later while the application
// runs), is moved aside whole as "<file>.corrupt-<unix time>" (a link as itself: its target is
// never touched) and told to the page once; saves work again. A link to a readable file of the
// record is the user's own (a dotfiles folder's) and stays.
TEST(AppServices, AnythingButAReadableStateFileIsSetAsideAndToldOnce) {
    // Its one repository tells a file that was kept from the empty defaults and, by its path, from
    // the backup's /from-backup.
    const std::string valid = R"({"panel_sizes":{"left":30},"repositories":[{"path":"/valid","last_opened":1}]})";
    struct Thing {
        std::string name;
        // Makes it at `at`; `elsewhere` is a folder outside the application folder.
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    };
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    const std::vector<Thing> things = {
        {"bytes that are not UTF-8", [&](auto& at, auto&) { write(at, "{\"panel_sizes\":\xff\xfe"); }},
        {"a hand edit cut short", [&](auto& at, auto&) { write(at, R"({"panel_sizes":{"left":30},"repositories":[)"); }},
        {"JSON of the wrong type", [&](auto& at, auto&) { write(at, R"([{"path":"/r","last_opened":1}])"); }},
        {"an empty folder", [](auto& at, auto&) { fs::create_directory(at); }},
        {"a folder with files", [&](auto& at, auto&) {
             // Creates the folder at the path itself along with the inner one, so what must be
             // moved is a folder that is not empty.
             fs::create_directories(at / "inner");
             write(at / "note.txt", "mine");
         }},
        {"a named pipe", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"a link to a valid file elsewhere", [&](auto& at, auto& elsewhere) {
             write(elsewhere / "workspace.json", valid);
             fs::create_symlink(elsewhere / "workspace.json", at);
         }},
        {"a link to a file elsewhere that does not parse", [&](auto& at, auto& elsewhere) {
             // The text lacks its closing brackets. The target's content makes the link unusable,
             // yet only the link may be moved.
             write(elsewhere / "workspace.json", R"({"panel_sizes":{},"repositories":[)");
             fs::create_symlink(elsewhere / "workspace.json", at);
         }},
        {"a link to a folder elsewhere", [](auto& at, auto& elsewhere) { fs::create_directory_symlink(elsewhere, at); }},
        {"a link to a named pipe elsewhere", [](auto& at, auto& elsewhere) {
             // Opening a pipe for reading normally blocks until a writer comes. Code that opened
             // the file before looking at its kind would hang here instead of failing.
             ASSERT_EQ(::mkfifo((elsewhere / "workspace.json").c_str(), 0644), 0);
             fs::create_symlink(elsewhere / "workspace.json", at);
         }},
        {"a link to nothing", [](auto& at, auto& elsewhere) { fs::create_symlink(elsewhere / "gone.json", at); }},
        {"a valid file without read permission", [&](auto& at, auto&) {
             write(at, valid);
             fs::permissions(at, fs::perms::none);
         }},
    };
    // Says how the application comes upon the thing. With at_start it is in place before the
    // services are built and meet has nothing to do; otherwise it appears while they run and meet
    // makes the first access.
    struct Meeting {
        std::string name;
        bool at_start;
        bool with_backup;  // a valid "workspace.json.bak" from an interrupted save
        std::function<void(app::persistence::PersistenceService&)> meet;
    };
    const std::vector<Meeting> meetings = {
        {"start-up", true, false, [](auto&) {}},
        {"start-up with a backup", true, true, [](auto&) {}},
        {"a save", false, false, [](auto& p) { ASSERT_TRUE(p.save_workspace(sc::WorkspaceState{}).has_value()); }},
        {"an update", false, false,
         [](auto& p) { ASSERT_TRUE(p.update_workspace([](sc::WorkspaceState&) { return true; }).has_value()); }},
        {"a load with a backup", false, true, [](auto& p) { (void)p.load_workspace(); }},
        {"an update with a backup", false, true,
         [](auto& p) { ASSERT_TRUE(p.update_workspace([](sc::WorkspaceState&) { return true; }).has_value()); }},
    };
    // Its path differs from the one in the valid file, so the two sources cannot be mistaken for
    // each other.
    const std::string backup_text = R"({"panel_sizes":{},"repositories":[{"path":"/from-backup","last_opened":2}]})";
    for (const auto& thing : things) {
        // Each of the 12 things is met in each of the 6 ways, 72 runs in all. Every run has its
        // own temporary folder, so nothing set aside in one can be seen by the next.
        for (const auto& meeting : meetings) {
            SCOPED_TRACE(thing.name + ", met by " + meeting.name);
            test_support::TempDir dir{"services"};
            const fs::path folder = dir.path() / "app";
            const fs::path elsewhere = dir.path() / "elsewhere";
            fs::create_directories(elsewhere);
            // The persistence comes first because the thing is put inside its application folder.
            auto persistence = *app::persistence::PersistenceService::create_at(folder);
            persistence->set_unix_clock([] { return std::int64_t{1700000001}; });
            const fs::path at = folder / "workspace.json";
            std::string before, elsewhere_before;
            // Describes the thing right after making it, before anything else can touch it. The
            // description of the file elsewhere is "nothing" in the cases that put none there.
            auto make = [&] {
                thing.make(at, elsewhere);
                if (meeting.with_backup) write(folder / "workspace.json.bak", backup_text);
                before = shape_of(at);
                elsewhere_before = shape_of(elsewhere / "workspace.json");
            };
            // At start-up the thing must exist before the services are built. In the other cases
            // it is made after the receiver is taken, so the notice has to come from the access in
            // meet.
            if (meeting.at_start) make();
            auto [tx, rx] = sm::make_state_signal_channel();
            sm::AppServices services(persistence, std::move(tx), std::move(rx));
            auto receiver = services.take_state_receiver();
            if (!meeting.at_start) make();
            meeting.meet(*persistence);

            // As root the file without read permission is readable: a readable file of its
            // record stays where it is, and a link to one stays a link.
            const bool linked = thing.name == "a link to a valid file elsewhere";
            const bool readable = linked || (thing.name.starts_with("a valid file") && ::access(at.c_str(), R_OK) == 0);
            const fs::path kept = folder / "workspace.json.corrupt-1700000001";
            if (readable) {
                EXPECT_TRUE(notices_in(*receiver).empty());
                // The link's own status is asked for, so even a dangling link under the name for
                // files set aside would count as existing.
                EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
                EXPECT_EQ(fs::is_symlink(at), linked);
                const auto loaded = persistence->load_workspace();
                // Only the plain save writes an empty workspace over the file. The updates change
                // nothing in the record and the loads just read it, so the repository stays.
                EXPECT_EQ(loaded.repositories.empty(), meeting.name == "a save");
                if (linked) {
                    // What was saved went through the link.
                    const std::string there = shape_of(elsewhere / "workspace.json");
                    // Cuts the five characters of "file " that shape_of puts in front, leaving the
                    // JSON text of the link's target.
                    EXPECT_EQ(sc::read_json_text<sc::WorkspaceState>(there.substr(std::string_view("file ").size())), loaded);
                }
                continue;
            }
            const std::string tail = meeting.with_backup ? "; its backup " + (folder / "workspace.json.bak").string() +
                                                               " was restored in its place."
                                                         : "; the defaults are used in its place.";
            // Comparing the whole list checks the wording and also that there is exactly one
            // notice, although meet may reach the file more than once.
            EXPECT_EQ(notices_in(*receiver), std::vector<std::string>{at.string() + " could not be read and was set aside as " +
                                                                      kept.string() + tail});
            EXPECT_EQ(shape_of(kept), before);
            // Moving a link must leave its target alone. The same check is repeated after the save
            // below, which must not write through the old link either.
            EXPECT_EQ(shape_of(elsewhere / "workspace.json"), elsewhere_before);
            // What is in its place now is a file of the record, or nothing; saves work again and
            // tell nothing more.
            EXPECT_TRUE(shape_of(at) == "nothing" || shape_of(at).starts_with("file {")) << shape_of(at);
            // A record unlike both the valid file and the backup, so loading it back proves that
            // this save reached the file.
            sc::WorkspaceState next;
            next.repositories.push_back({"/next", 3});
            ASSERT_TRUE(persistence->save_workspace(next).has_value());
            EXPECT_EQ(persistence->load_workspace(), next);
            // The link's own status is used again: the save must have left a real file here, not a
            // link to one.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_TRUE(notices_in(*receiver).empty());
            EXPECT_EQ(shape_of(elsewhere / "workspace.json"), elsewhere_before);
        }
    }
}

// A folder at a backup's place would fail every save of its file: it is set aside at start-up
// and the page is told it was the backup.
TEST(AppServices, AFolderAtABackupsPlaceIsSetAsideAtStartAndTold) {
    test_support::TempDir dir{"services"};
    const fs::path folder = dir.path() / "app";
    auto persistence = *app::persistence::PersistenceService::create_at(folder);
    persistence->set_unix_clock([] { return std::int64_t{1700000002}; });
    // The folder holds an entry, so it cannot simply be removed as an empty one, and the
    // description below can show that its content moved with it.
    fs::create_directories(folder / "settings.json.bak" / "inner");
    auto [tx, rx] = sm::make_state_signal_channel();
    sm::AppServices services(persistence, std::move(tx), std::move(rx));
    auto receiver = services.take_state_receiver();
    const fs::path backup = folder / "settings.json.bak";
    // A backup has its own wording, without the part about defaults or a restored copy, since the
    // settings file itself is not damaged.
    EXPECT_EQ(notices_in(*receiver), std::vector<std::string>{backup.string() + " could not be used as a backup and was set aside as " +
                                                              backup.string() + ".corrupt-1700000002."});
    EXPECT_EQ(shape_of(folder / "settings.json.bak.corrupt-1700000002"), "folder: inner");
    // The save succeeds because the folder no longer occupies the name the backup needs.
    EXPECT_TRUE(persistence->save_settings(sc::SettingsState{}).has_value());
}

// A state file far larger than any sane one (a runaway tool, a mistaken copy) is not read: the
// start-up sets it aside whole, tells the page once why, and the defaults are used, so neither
// the start, nor the commands, nor the exit read or rewrite it.
TEST(AppServices, AStateFileLargerThanASaneSizeIsSetAsideAtStartAndTold) {
    test_support::TempDir dir{"services"};
    const fs::path folder = dir.path() / "app";
    auto persistence = *app::persistence::PersistenceService::create_at(folder);
    persistence->set_unix_clock([] { return std::int64_t{1700000000}; });
    // One byte above the limit, so the files built from it are too large by a small margin and not
    // by a huge one.
    const std::size_t over = app::persistence::kMaxStateFileSize + 1;
    // Valid records: only their size is wrong.
    const std::string settings = R"({"theme":")" + std::string(over, 'x') +
                                 R"(","ui_font_size":"Medium","editor_font_size":"Small","auto_fetch_enabled":true,)"
                                 R"("desktop_notifications_enabled":false,"authenticated_accounts":[]})";
    std::string authors = "[";
    // Adds whole entries until the text is longer than over. Stopping only between entries means
    // the closing bracket below completes valid JSON, however many entries were needed.
    for (int i = 0; authors.size() <= over; ++i) {
        if (i > 0) authors += ",";
        authors += fmt::format(R"({{"provider":"github","login":"user{0}","name":null,"emails":["user{0}@example.com"],)"
                               R"("avatar_url":""}})",
                               i);
    }
    authors += "]";
    // Shows that the reader accepts this text, so size is the one reason left for setting the file
    // aside.
    ASSERT_TRUE(sc::read_json_text<sc::AuthorProfiles>(authors).has_value());
    // Written straight to the folder, past the persistence, as a foreign tool would do it.
    std::ofstream(folder / "settings.json", std::ios::binary) << settings;
    std::ofstream(folder / "authors.json", std::ios::binary) << authors;

    auto [tx, rx] = sm::make_state_signal_channel();
    sm::AppServices services(persistence, std::move(tx), std::move(rx));
    auto receiver = services.take_state_receiver();
    auto told = [&](const std::string& name) {
        return (folder / name).string() + " is larger than 16 MB, far more than a state file holds, and was set aside as " +
               (folder / name).string() + ".corrupt-1700000000; the defaults are used in its place.";
    };
    // One notice for each file, and with the wording for size instead of the one for a file that
    // could not be read.
    EXPECT_EQ(notices_in(*receiver), (std::vector<std::string>{told("settings.json"), told("authors.json")}));
    // Equal sizes show that the files were moved whole and not cut to the limit.
    EXPECT_EQ(fs::file_size(folder / "settings.json.corrupt-1700000000"), settings.size());
    EXPECT_EQ(fs::file_size(folder / "authors.json.corrupt-1700000000"), authors.size());
    EXPECT_FALSE(fs::exists(folder / "settings.json"));
    EXPECT_EQ(persistence->load_settings(), sc::SettingsState{});
    // The address is in the file that was set aside. Not finding it shows that the cache was not
    // filled from that file.
    EXPECT_EQ(services.author_cache->profile_key_for_email("user1@example.com"), std::nullopt);
    // A saved file of a sane size is read again.
    sc::SettingsState light;
    light.theme = "Light";
    ASSERT_TRUE(persistence->save_settings(light).has_value());
    EXPECT_EQ(persistence->load_settings().theme, "Light");
    EXPECT_TRUE(notices_in(*receiver).empty());
}
