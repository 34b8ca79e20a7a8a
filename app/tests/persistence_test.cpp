/*
 * Checks that state files survive bad content, failed saves, competing threads and processes, and
 * a process killed while saving. The tests prepare a folder, call the service, then compare the
 * loaded record, the bytes on disk, the log lines or the names left behind. Loading falls from the
 * file to its backup and then to defaults, and saving first sets aside a file it cannot read.
 * Workspace records saved under contention hold at least one repository, so an empty list betrays
 * a fall to defaults. The hash tests cover the function that names cached avatars.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/logging.hpp"
#include "app/persistence/blake3.hpp"
#include "app/persistence/persistence_service.hpp"
#include "persistence_fixture.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
using app::persistence::PersistenceService;
using testing::ElementsAre;
using testing::IsEmpty;

using namespace persistence_test;

// Many lengths sit at or just past multiples of 1024 bytes, the chunk size of BLAKE3, where a
// further chunk starts and the hash tree changes shape: 1024 bytes fill one chunk, while 1025 need
// a second one and a parent node.
TEST(Blake3, OfficialVectorsDefaultOutput) {
    // The official test vectors: input bytes 0, 1, ..., 250, 0, 1, ... of each length; the first
    // 32 bytes of the extended output are the default hash.
    const std::vector<std::pair<std::size_t, std::string_view>> cases = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096"},
        {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
        {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
        {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
        {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
        {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
        {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
        {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
        {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
        {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
        {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
        {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
        {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    for (const auto& [len, expected] : cases) {
        std::string input(len, '\0');
        // The period 251 does not divide 1024, so the chunks differ from each other: byte 1024 is
        // 1024 % 251 = 20, not 0. Chunks taken in the wrong order would therefore change the hash.
        for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
        EXPECT_EQ(app::persistence::blake3_hex(input), expected.substr(0, 64)) << "input_len " << len;
    }
}

TEST(PersistenceCreate, MakesFolderAndAvatarsAndReportsShapeFailures) {
    test_support::TempDir dir{"persist"};
    auto made = PersistenceService::create_at(dir.path() / "a" / "b");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "avatars"));
    // Creating it again over existing folders succeeds.
    EXPECT_TRUE(PersistenceService::create_at(dir.path() / "a" / "b").has_value());

    // A plain file at the folder's own path gets past the first step and fails one level down,
    // when avatars is made. A plain file above the path already fails while the folder itself is
    // made, so the two messages name different directories.
    write_bytes(dir.path() / "plain", "x");
    auto failed = PersistenceService::create_at(dir.path() / "plain");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to create avatars directory " + (dir.path() / "plain" / "avatars").string() +
                                  ": Not a directory");

    auto nested = PersistenceService::create_at(dir.path() / "plain" / "under");
    ASSERT_FALSE(nested.has_value());
    EXPECT_THAT(nested.error(), testing::StartsWith("Failed to create config directory " +
                                                    (dir.path() / "plain" / "under").string() + ": "));
}

TEST(PersistenceCreate, ApplicationFolderFromAppdata) {
    test_support::TempDir dir{"persist"};
    const char* old = std::getenv("APPDATA");
    // Copied before setenv, which may invalidate the text getenv returned; afterwards the old
    // pointer only tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("APPDATA", dir.path().c_str(), 1);
    auto made = PersistenceService::create();
    // Restored before the first assertion, which could leave the test early and pass the changed
    // environment on to later tests. A variable that was not set is removed again, not left as an
    // empty string.
    if (old) ::setenv("APPDATA", saved.c_str(), 1); else ::unsetenv("APPDATA");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->config_dir(), dir.path() / "io.gitstravel.app");
    EXPECT_TRUE(fs::is_directory(dir.path() / "io.gitstravel.app" / "avatars"));
}

// Every combination of the file's and the backup's state: the record, the log lines and what is
// left on disk.
TEST(PersistenceLoad, FileAndBackupTable) {
    // Five file states and three backup states make 15 cases, each in a fresh folder. The
    // expectations are derived from the two states, so a new file state needs an arm in the switch
    // and a decision on whether it counts as usable.
    enum class F { Valid, Invalid, Missing, NotUtf8, ExtraKey };
    enum class B { Valid, Invalid, Missing };
    const std::string file_valid = sc::to_pretty_json(settings_with_theme("FromFile"));
    const std::string backup_valid = sc::to_pretty_json(settings_with_theme("FromBackup"));
    const std::string invalid = "{\"theme\": \"Light\"}";  // required fields missing
    const std::string not_utf8 = std::string("{\"theme\": \"\xff\xfe\"}");
    std::string extra_key = file_valid;
    // Inserted just after the opening brace, so the record is otherwise complete; an unknown key
    // must not make the file unusable.
    extra_key.insert(1, "\n  \"unknown\": [1, 2],");

    for (F f : {F::Valid, F::Invalid, F::Missing, F::NotUtf8, F::ExtraKey}) {
        for (B b : {B::Valid, B::Invalid, B::Missing}) {
            SCOPED_TRACE(testing::Message() << "file " << static_cast<int>(f) << " backup " << static_cast<int>(b));
            Fixture fx;
            // A fixed clock makes the name of the set-aside file predictable.
            fx.service->set_unix_clock([] { return std::int64_t{1765000000}; });
            const fs::path path = fx.file("settings.json");
            const fs::path backup = fx.file("settings.json.bak");
            const fs::path kept = fx.file("settings.json.corrupt-1765000000");
            std::string file_bytes;
            switch (f) {
                case F::Valid: file_bytes = file_valid; break;
                case F::Invalid: file_bytes = invalid; break;
                case F::NotUtf8: file_bytes = not_utf8; break;
                case F::ExtraKey: file_bytes = extra_key; break;
                case F::Missing: break;
            }
            if (f != F::Missing) write_bytes(path, file_bytes);
            std::string backup_bytes = b == B::Valid ? backup_valid : invalid;
            if (b != B::Missing) write_bytes(backup, backup_bytes);

            auto capture = capture_persistence();
            const sc::SettingsState loaded = fx.service->load_settings();
            const auto lines = capture.lines();

            // The lines stand in the order in which the load logs them. An invalid file with a
            // valid backup gives three: the parse warning, the set-aside warning and the recovery
            // note. A missing file with a missing backup gives one, the use of the default.
            std::vector<std::string> expected_lines;
            std::string expected_theme;
            const bool file_usable = f == F::Valid || f == F::ExtraKey;
            if (file_usable) {
                expected_theme = "FromFile";
            } else {
                if (f == F::Invalid) expected_lines.push_back("warning Failed to parse " + path.string() + ", attempting to use backup.");
                if (b == B::Valid) {
                    // The unreadable file is kept before the backup takes its place.
                    if (f != F::Missing)
                        expected_lines.push_back("warning " + path.string() + " could not be read; kept it as " +
                                                 kept.string() + " and restored its backup");
                    expected_lines.push_back("info Successfully recovered state from backup file " + backup.string() + ".");
                    expected_theme = "FromBackup";
                } else {
                    if (b == B::Invalid) expected_lines.push_back("warning Failed to parse backup file " + backup.string() + ".");
                    expected_lines.push_back("info Using default state for settings.json");
                    expected_theme = "Dark";
                }
            }
            EXPECT_EQ(loaded.theme, expected_theme);
            EXPECT_EQ(lines, expected_lines);

            // On disk: a recovery makes the file a byte copy of the backup, keeps the backup and
            // keeps the unreadable file's bytes aside; everything else leaves both as they were,
            // and nothing else appears.
            const bool set_aside = !file_usable && b == B::Valid && f != F::Missing;
            // Without a valid backup the load leaves an unreadable file where it is: an invalid
            // file beside an invalid backup keeps both unchanged. Setting the file aside is then
            // left to the next save.
            if (set_aside) {
                EXPECT_EQ(read_bytes(kept), file_bytes);
            }
            if (!file_usable && b == B::Valid) {
                EXPECT_EQ(read_bytes(path), backup_valid);
            } else if (f != F::Missing) {
                EXPECT_EQ(read_bytes(path), file_bytes);
            } else {
                EXPECT_FALSE(fs::exists(path));
            }
            if (b != B::Missing) EXPECT_EQ(read_bytes(backup), backup_bytes);
            std::set<std::string> expected_names = {"avatars"};
            if (f != F::Missing || b == B::Valid) expected_names.insert("settings.json");
            if (b != B::Missing) expected_names.insert("settings.json.bak");
            if (set_aside) expected_names.insert("settings.json.corrupt-1765000000");
            // Comparing the whole set of names also catches a temporary file left behind.
            EXPECT_EQ(entries(fx.service->config_dir()), expected_names);
        }
    }
}

TEST(PersistenceLoad, DefaultsOfEachFile) {
    Fixture fx;
    const sc::SettingsState s = fx.service->load_settings();
    EXPECT_EQ(s.theme, "Dark");
    EXPECT_EQ(s.ui_font_size, "Medium");
    EXPECT_EQ(s.editor_font_size, "Small");
    EXPECT_TRUE(s.auto_fetch_enabled);
    EXPECT_FALSE(s.desktop_notifications_enabled);
    EXPECT_THAT(s.authenticated_accounts, IsEmpty());
    EXPECT_EQ(fx.service->load_workspace(), sc::WorkspaceState{});
    EXPECT_THAT(fx.service->load_author_profiles(), IsEmpty());
    // Loading defaults writes nothing; the state files appear only with a save.
    EXPECT_EQ(entries(fx.service->config_dir()), std::set<std::string>{"avatars"});
}

TEST(PersistenceSave, WritesTheIndentedFormAndLeavesOnlyTheFile) {
    Fixture fx;
    // A backup from earlier must be gone after the save, or a later load could recover outdated
    // content from it.
    write_bytes(fx.file("workspace.json.bak"), "stale");
    sc::WorkspaceState ws;
    ws.panel_sizes["left"] = 25.5;
    ws.repositories.push_back({"/repos/one", 1700000000});
    ASSERT_TRUE(fx.service->save_workspace(ws).has_value());
    // The exact text fixes the format on disk: two spaces per level, no line break at the end, and
    // 25.5 written as it stands.
    EXPECT_EQ(read_bytes(fx.file("workspace.json")),
              "{\n  \"panel_sizes\": {\n    \"left\": 25.5\n  },\n  \"repositories\": [\n    {\n"
              "      \"path\": \"/repos/one\",\n      \"last_opened\": 1700000000\n    }\n  ]\n}");
    EXPECT_EQ(entries(fx.service->config_dir()), (std::set<std::string>{"avatars", "workspace.json"}));
    EXPECT_EQ(fx.service->load_workspace(), ws);

    // A second save replaces the file; still nothing beside it.
    ws.repositories.push_back({"/repos/two", 1700000100});
    ASSERT_TRUE(fx.service->save_workspace(ws).has_value());
    EXPECT_EQ(fx.service->load_workspace(), ws);
    EXPECT_EQ(entries(fx.service->config_dir()), (std::set<std::string>{"avatars", "workspace.json"}));

    sc::AuthorProfiles profiles = {{"github", "octo", std::nullopt, {"o@example.com"}, ""}};
    ASSERT_TRUE(fx.service->save_author_profiles(profiles).has_value());
    EXPECT_EQ(read_bytes(fx.file("authors.json")).substr(0, 8), "[\n  {\n  ");
    EXPECT_EQ(fx.service->load_author_profiles(), profiles);
}

TEST(PersistenceSave, FailuresByShapeLeaveTheFileIntact) {
    Fixture fx;
    ASSERT_TRUE(fx.service->save_settings(settings_with_theme("Before")).has_value());
    const std::string before = read_bytes(fx.file("settings.json"));

    // Neither the lock nor a temporary file can be made: the folder is briefly a file. A save
    // never goes on without its lock.
    const fs::path folder = fx.service->config_dir();
    const fs::path away = fx.dir.path() / "away";
    // Moving the folder keeps its content for the comparison afterwards, and the file put in its
    // place makes opening anything below it fail with "Not a directory". The folder is put back
    // before the assertions, so a failed one does not leave a file where the folder belongs.
    fs::rename(folder, away);
    write_bytes(folder, "not a folder");
    auto failed = fx.service->save_settings(settings_with_theme("After"));
    fs::remove(folder);
    fs::rename(away, folder);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "Failed to save settings.json: cannot lock " + fx.file("settings.json.lock").string() + ": Not a directory");
    EXPECT_EQ(read_bytes(fx.file("settings.json")), before);
    // The failed save's temporary file is gone.
    EXPECT_EQ(entries(folder), (std::set<std::string>{"avatars", "settings.json"}));
}

TEST(PersistenceSave, UnparsableFileWithoutBackupIsKeptAsideBeforeTheFirstSave) {
    // JSON that lacks a required field, text that is not JSON and bytes that are not UTF-8 all
    // count as unreadable.
    for (const std::string_view bad : {std::string_view("{\"panel_sizes\": {}}"),  // repositories missing
                                       std::string_view("{ not json"), std::string_view("\xff\xfe")}) {
        Fixture fx;
        fx.service->set_unix_clock([] { return std::int64_t{1765000000}; });
        write_bytes(fx.file("workspace.json"), bad);
        EXPECT_EQ(fx.service->load_workspace(), sc::WorkspaceState{});

        // Started after the load, so the only line expected is the save's own warning.
        auto capture = capture_persistence();
        sc::WorkspaceState ws;
        ws.repositories.push_back({"/r", 5});
        ASSERT_TRUE(fx.service->save_workspace(ws).has_value());
        const fs::path kept = fx.file("workspace.json.corrupt-1765000000");
        EXPECT_EQ(read_bytes(kept), bad);
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{"warning " + fx.file("workspace.json").string() +
                                           " could not be read; kept it as " + kept.string() + " before saving over it"});
        EXPECT_EQ(fx.service->load_workspace(), ws);
        EXPECT_EQ(entries(fx.service->config_dir()),
                  (std::set<std::string>{"avatars", "workspace.json", "workspace.json.corrupt-1765000000"}));
    }
}

TEST(PersistenceSave, ConcurrentSavesNeverShareTheTemporaryFile) {
    Fixture fx;
    // Two services work on the same folder, so a lock living inside one service object would not
    // be enough to keep their saves apart.
    auto second = *PersistenceService::create_at(fx.service->config_dir());
    auto saver = [](std::shared_ptr<PersistenceService> s, std::string prefix) {
        for (int i = 0; i < 60; ++i) {
            sc::WorkspaceState ws;
            // Each record holds one to seven repositories and never none, so an empty list in the
            // reader can only be the default state.
            for (int k = 0; k <= i % 7; ++k) ws.repositories.push_back({prefix + std::to_string(i) + "/" + std::to_string(k), i});
            ASSERT_TRUE(s->save_workspace(ws).has_value());
        }
    };
    sc::WorkspaceState initial;
    initial.repositories.push_back({"/initial", 0});
    // There has to be a file before the reader starts, or its first loads would rightly return the
    // default.
    ASSERT_TRUE(fx.service->save_workspace(initial).has_value());
    std::atomic<bool> done{false};
    std::atomic<int> defaults{0};
    std::thread reader([&] {
        while (!done) {
            if (fx.service->load_workspace().repositories.empty()) ++defaults;
        }
    });
    {
        // The jthreads join at the end of this block, so the reader keeps loading until both
        // savers have finished.
        std::jthread a(saver, fx.service, "/alpha/");
        std::jthread b(saver, second, "/beta-with-a-longer-name/");
    }
    done = true;
    reader.join();
    EXPECT_EQ(defaults.load(), 0);
    EXPECT_FALSE(fx.service->load_workspace().repositories.empty());
    EXPECT_EQ(entries(fx.service->config_dir()), (std::set<std::string>{"avatars", "workspace.json"}));
}

// Sign-ins adding accounts while the options panel saves its preferences: every update sees the
// one before it, so no account and no preference is lost to an interleaved load and save.
TEST(PersistenceSave, ConcurrentSettingsUpdatesKeepEveryChange) {
    Fixture fx;
    constexpr int kAccounts = 40;
    std::atomic<int> themes{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Each of the four threads takes every fourth number: thread 1 adds user1, user5
                // and so on up to user37. That makes ten each and 40 in all, with no overlap.
                for (int i = t; i < kAccounts; i += 4) {
                    const sc::AuthenticatedAccount account{"github.com", "user" + std::to_string(i)};
                    // The callback changes the settings it is handed and returns true to have them
                    // saved. Loading a record outside it and saving that later would let another
                    // thread's change slip in between and be lost.
                    ASSERT_TRUE(fx.service->update_settings([&](sc::SettingsState& s) {
                        s.authenticated_accounts.push_back(account);
                        return true;
                    }).has_value());
                }
            });
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i)
                ASSERT_TRUE(fx.service->update_settings([&](sc::SettingsState& s) {
                    s.theme = "Theme " + std::to_string(themes.fetch_add(1) + 1);
                    return true;
                }).has_value());
        });
    }
    const auto settings = fx.service->load_settings();
    EXPECT_EQ(settings.authenticated_accounts.size(), static_cast<std::size_t>(kAccounts));
    // One thread alone sets the theme, so its last value must stand. An account update saved from
    // an older copy would put an earlier theme back.
    EXPECT_EQ(settings.theme, "Theme 40");
    // A change that declines to save leaves the file as it was.
    const auto before = read_bytes(fx.service->config_dir() / "settings.json");
    ASSERT_TRUE(fx.service->update_settings([](sc::SettingsState& s) {
        s.theme = "never saved";
        // Returning false means there is nothing to save, which still counts as success.
        return false;
    }).has_value());
    EXPECT_EQ(read_bytes(fx.service->config_dir() / "settings.json"), before);
}

// Two processes on one application folder (two windows, or the app and a script), each saving and
// updating the state files many times: every save succeeds, no update of one is lost to the
// other, and a reader never meets a file that does not parse.
TEST(PersistenceSave, TwoProcessesSharingTheFolderNeverMixOrLoseAFile) {
    Fixture fx;
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto service = *PersistenceService::create_at(fx.service->config_dir());
            // Assertions in a child would not reach the parent, so failures are counted and
            // returned as the exit code, capped at 100 because only eight bits of it survive: 256
            // failures would read as 0. Leaving through _exit also skips the destructors, so the
            // child does not clean up the folder the others still use.
            int failures = 0;
            for (int i = 0; i < kRounds; ++i) {
                // Process 0 writes one to three repositories, process 1 writes 21 to 25.
                sc::WorkspaceState ws;
                // Lengths differ between the processes, so a mixed file shows.
                for (int k = 0; k <= (p == 0 ? i % 3 : 20 + i % 5); ++k)
                    ws.repositories.push_back({"/p" + std::to_string(p) + "/" + std::to_string(k), i});
                failures += !service->save_workspace(ws).has_value();
                // The next full save from either process replaces these panel sizes, so they are
                // not checked at the end; the accounts added below are.
                failures += !service->update_workspace([&](sc::WorkspaceState& w) {
                    w.panel_sizes["p" + std::to_string(p)] = i;
                    return true;
                }).has_value();
                failures += !service->update_settings([&](sc::SettingsState& s) {
                    s.authenticated_accounts.push_back({"github.com", "p" + std::to_string(p) + "-" + std::to_string(i)});
                    return true;
                }).has_value();
            }
            ::_exit(std::min(failures, 100));
        }
        children.push_back(child);
    }
    // Meanwhile every file that is there parses, read without any lock.
    int unreadable = 0;
    std::vector<int> codes;
    while (codes.size() < children.size()) {
        for (const auto* name : {"workspace.json", "settings.json"}) {
            // Read directly and not through the service, whose fallback to a backup or the default
            // would hide a damaged file. Before the first save there is no file yet, which is no
            // failure.
            std::ifstream in(fx.file(name), std::ios::binary);
            if (!in) continue;
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            const bool parses = std::string_view(name) == "workspace.json"
                                    ? sc::read_json_text<sc::WorkspaceState>(text).has_value()
                                    : sc::read_json_text<sc::SettingsState>(text).has_value();
            if (!parses) ++unreadable;
        }
        int status = 0;
        for (pid_t& child : children) {
            // WNOHANG makes waitpid return at once, with 0 for a child still running, so the
            // reading goes on until both have ended. A finished child is marked -1 so that it is
            // not waited for again. One ended by a signal gives the code -1, which fails the
            // comparison below.
            if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
                codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                child = -1;
            }
        }
    }
    EXPECT_EQ(codes, (std::vector<int>{0, 0})) << "failed saves";
    EXPECT_EQ(unreadable, 0);
    // Each process adds one account per round, so 2 times 150 gives 300; a single lost update
    // would lower the count.
    EXPECT_EQ(fx.service->load_settings().authenticated_accounts.size(), 2u * kRounds);
    EXPECT_EQ(entries(fx.service->config_dir()), (std::set<std::string>{"avatars", "settings.json", "workspace.json"}));
}

TEST(PersistenceSave, ProcessKilledMidSaveNeverLeavesTheDefault) {
    Fixture fx;
    sc::WorkspaceState first;
    first.repositories.push_back({"/first", 1});
    ASSERT_TRUE(fx.service->save_workspace(first).has_value());
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child saves without end until it is killed. Its 200 to 249 repositories make
            // each file large, which widens the time in which a kill can hit a save midway.
            for (int i = 0;; ++i) {
                sc::WorkspaceState ws;
                for (int k = 0; k < 200 + i % 50; ++k) ws.repositories.push_back({"/repo/" + std::to_string(k), i});
                (void)fx.service->save_workspace(ws);
            }
        }
        // The delay grows from 3 to 31 milliseconds over the eight rounds, so the kills land at
        // different points of the saving.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 4));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure that it is gone before the load and leaves no zombie.
        int status = 0;
        ::waitpid(child, &status, 0);
        auto capture = capture_persistence();
        const sc::WorkspaceState loaded = fx.service->load_workspace();
        EXPECT_FALSE(loaded.repositories.empty()) << "round " << round;
        // Recovering from a backup is allowed here; only the default is not, whether it shows as
        // an empty record or in the log.
        EXPECT_EQ(capture.count("Using default state"), 0u);
    }
}

TEST(PersistenceAvatars, CachePathsAreNamedByBlake3) {
    Fixture fx;
    const fs::path p = fx.service->avatar_cache_path("https://avatars.example.com/u/1?v=4");
    EXPECT_EQ(p.parent_path(), fx.service->avatars_dir());
    const std::string name = p.filename().string();
    // 64 hex digits and the ten characters of _64x64.png.
    EXPECT_EQ(name.size(), 74u);
    EXPECT_EQ(name, app::persistence::blake3_hex("https://avatars.example.com/u/1?v=4") + "_64x64.png");
    EXPECT_EQ(fx.service->avatar_cache_path("https://avatars.example.com/u/1?v=4"), p);
    const fs::path other = fx.service->avatar_cache_path("https://avatars.example.com/u/2?v=4");
    EXPECT_NE(other, p);
    EXPECT_EQ(app::persistence::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(app::persistence::blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

    EXPECT_EQ(fx.service->cached_avatar_path("https://avatars.example.com/u/1?v=4"), std::nullopt);
    // These bytes are no image, so the path is returned because the file is there, whatever its
    // content.
    write_bytes(p, "png");
    EXPECT_EQ(fx.service->cached_avatar_path("https://avatars.example.com/u/1?v=4"), p.string());
}
