// State files as users keep them and other programs share them: linked from a dotfiles folder,
// locked by a program that does not let go, with a folder at the backup's place, and with the
// temporary files of saves that were killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/persistence/state_file_lock.hpp"
#include "persistence_fixture.hpp"
#include "shared_contracts/json_reader.hpp"
#include "test_support/lock_holder.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace sc = shared_contracts;
using app::persistence::PersistenceService;
using app::persistence::SetAsideFile;
using namespace persistence_test;
using test_support::LockHolder;
using test_support::without_waiting_for;

namespace {

std::vector<std::string> temps_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : entries(dir))
        if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    return out;
}

// A save in a process of its own, stopped once its temporary file is written (it holds the
// file's lock then), until it is killed.
class SaveStoppedMidway {
public:
    SaveStoppedMidway(const fs::path& folder, const sc::SettingsState& settings) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            auto service = *PersistenceService::create_at(folder);
            service->after_temp_written([fd = fds[1]](const fs::path& temp) {
                const std::string line = temp.string() + "\n";
                (void)!::write(fd, line.data(), line.size());
                for (;;) ::pause();
            });
            (void)service->save_settings(settings);
            ::_exit(1);
        }
        ::close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(test_support::kHangGuard).count())) > 0 &&
               ::read(fds[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(fds[0]);
        temp_ = line;
    }
    ~SaveStoppedMidway() { kill(); }
    // Empty when the save ended without stopping.
    const fs::path& temp() const { return temp_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    fs::path temp_;
};

struct Told {
    std::vector<SetAsideFile> files;
    explicit Told(PersistenceService& service) {
        service.on_set_aside([this](const SetAsideFile& f) { files.push_back(f); });
    }
};

sc::WorkspaceState workspace_with(std::string path) {
    sc::WorkspaceState ws;
    ws.repositories.push_back({std::move(path), 1});
    return ws;
}

const std::string kMine = R"({"theme":"Mine","ui_font_size":"Medium","editor_font_size":"Small",)"
                          R"("auto_fetch_enabled":true,"desktop_notifications_enabled":false,"authenticated_accounts":[]})";

}  // namespace

// A settings file kept in a dotfiles folder and linked into the application folder (GNU Stow
// keeps it so) is the user's: read through the link, saved through it (its lock, temporary file
// and rename in the target's folder), and the link stays, as git does with a linked ~/.gitconfig.
TEST(StateFileLinks, ALinkToAReadableFileIsReadAndSavedThroughAndStays) {
    struct Layout {
        std::string name;
        // Links `at` to a file in `dotfiles`; the file at the end of the links.
        std::function<fs::path(const fs::path& at, const fs::path& dotfiles)> link;
    };
    const std::vector<Layout> layouts = {
        {"an absolute link", [](auto& at, auto& dotfiles) {
             fs::create_symlink(dotfiles / "settings.json", at);
             return dotfiles / "settings.json";
         }},
        {"a relative link", [](auto& at, auto& dotfiles) {
             fs::create_symlink(fs::path("..") / dotfiles.filename() / "settings.json", at);
             return dotfiles / "settings.json";
         }},
        {"a link to a link", [](auto& at, auto& dotfiles) {
             fs::create_directories(dotfiles / "stow");
             fs::create_symlink("stow/settings.json", dotfiles / "current.json");
             fs::create_symlink(dotfiles / "current.json", at);
             return dotfiles / "stow" / "settings.json";
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Fixture fx;
        const fs::path dotfiles = fx.dir.path() / "dotfiles";
        fs::create_directories(dotfiles);
        const fs::path at = fx.file("settings.json");
        const fs::path target = layout.link(at, dotfiles);
        write_bytes(target, kMine);
        const fs::path real_target = fs::canonical(target);
        const fs::path link_text = fs::read_symlink(at);
        Told told(*fx.service);

        fx.service->set_aside_unreadable_files();
        EXPECT_EQ(fx.service->load_settings().theme, "Mine");

        ASSERT_TRUE(fx.service->save_settings(settings_with_theme("Saved")).has_value());
        ASSERT_TRUE(fx.service->update_settings([](sc::SettingsState& s) {
            s.authenticated_accounts.push_back({"github.com", "octo"});
            return true;
        }).has_value());
        EXPECT_TRUE(told.files.empty());
        ASSERT_TRUE(fs::is_symlink(at));
        EXPECT_EQ(fs::read_symlink(at), link_text);
        auto stored = sc::read_json_text<sc::SettingsState>(read_bytes(target));
        ASSERT_TRUE(stored.has_value()) << read_bytes(target);
        EXPECT_EQ(stored->theme, "Saved");
        EXPECT_EQ(stored->authenticated_accounts.size(), 1u);
        EXPECT_EQ(fx.service->load_settings(), *stored);
        // Nothing beside the link but the link; beside the target its lock, and no temporary file
        // or backup.
        EXPECT_EQ(entries(fx.service->config_dir()), (std::set<std::string>{"avatars", "settings.json"}));
        EXPECT_TRUE(fs::exists(target.string() + ".lock"));
        EXPECT_THAT(temps_in(target.parent_path()), testing::IsEmpty());
        EXPECT_FALSE(fs::exists(target.string() + ".bak"));

        // The lock is the target's: a program holding it holds up a save through any link.
        fx.service->set_lock_wait(std::chrono::milliseconds(50));
        LockHolder holder(target.string() + ".lock");
        const auto held = fx.service->save_settings(settings_with_theme("Held"));
        ASSERT_FALSE(held.has_value());
        EXPECT_EQ(held.error(), fmt::format("Failed to save settings.json: another program holds its lock {}.lock (flock, process {})",
                                            real_target.string(), holder.pid()));
    }
}

// A program that holds a state file's lock and does not let go (an instance stopped in the
// middle of a save, a script): start-up and loads never wait for it; a save waits for it with a
// bound and then says which file and who holds it; once it lets go, saves and mending go on.
TEST(StateFileLock, AProgramHoldingTheLockHoldsUpNoLoadAndSavesSayWhoHoldsIt) {
    Fixture fx;
    ASSERT_TRUE(fx.service->save_settings(settings_with_theme("Before")).has_value());
    const std::string workspace_backup = R"({"panel_sizes":{},"repositories":[{"path":"/from-backup","last_opened":2}]})";
    write_bytes(fx.file("workspace.json"), "{broken");
    write_bytes(fx.file("workspace.json.bak"), workspace_backup);
    // The holder never lets go, so any bound ends the same way; a short one keeps the test quick.
    fx.service->set_lock_wait(std::chrono::milliseconds(100));
    Told told(*fx.service);
    LockHolder settings_holder(fx.file("settings.json.lock"));
    LockHolder workspace_holder(fx.file("workspace.json.lock"));
    auto busy = [&](std::string_view file, const LockHolder& holder) {
        return fmt::format("Failed to save {}: another program holds its lock {} (flock, process {})", file,
                           fx.file(std::string(file) + ".lock").string(), holder.pid());
    };

    without_waiting_for(
        [&] {
            settings_holder.stop();
            workspace_holder.stop();
        },
        [&] {
            fx.service->set_aside_unreadable_files();
            EXPECT_EQ(fx.service->load_settings().theme, "Before");
            // The backup is used; the broken file is mended only once the lock is free.
            EXPECT_EQ(fx.service->load_workspace().repositories.at(0).path, "/from-backup");
            EXPECT_EQ(read_bytes(fx.file("workspace.json")), "{broken");

            auto saved = fx.service->save_settings(settings_with_theme("After"));
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error(), busy("settings.json", settings_holder));
            auto updated = fx.service->update_settings([](sc::SettingsState& s) {
                s.theme = "Updated";
                return true;
            });
            ASSERT_FALSE(updated.has_value());
            EXPECT_EQ(updated.error(), busy("settings.json", settings_holder));
            auto workspace = fx.service->save_workspace(sc::WorkspaceState{});
            ASSERT_FALSE(workspace.has_value());
            EXPECT_EQ(workspace.error(), busy("workspace.json", workspace_holder));
        });
    EXPECT_EQ(fx.service->load_settings().theme, "Before");
    EXPECT_TRUE(told.files.empty());

    settings_holder.stop();
    workspace_holder.stop();
    ASSERT_TRUE(fx.service->save_settings(settings_with_theme("After")).has_value());
    EXPECT_EQ(fx.service->load_settings().theme, "After");
    EXPECT_EQ(fx.service->load_workspace().repositories.at(0).path, "/from-backup");
    EXPECT_EQ(read_bytes(fx.file("workspace.json")), workspace_backup);
    ASSERT_EQ(told.files.size(), 1u);
    EXPECT_EQ(told.files[0].file, fx.file("workspace.json"));
}

// A folder at "<file>.bak" (left by a tool, or by hand) is set aside like the file itself, told
// once, and the save it was in the way of lands, whether a save or the start-up meets it first.
TEST(StateFileBackup, AFolderAtTheBackupsPlaceIsSetAsideAndSavesGoOn) {
    for (const std::string file : {"settings.json", "workspace.json"}) {
        for (const bool at_start : {false, true}) {
            SCOPED_TRACE(file + (at_start ? " met at start-up" : " met by a save"));
            Fixture fx;
            fx.service->set_unix_clock([] { return std::int64_t{1765000000}; });
            auto save = [&] {
                return file == "settings.json" ? fx.service->save_settings(settings_with_theme("Saved"))
                                               : fx.service->save_workspace(workspace_with("/saved"));
            };
            ASSERT_TRUE(save().has_value());
            const fs::path backup = fx.file(file + ".bak");
            fs::create_directories(backup / "inside");
            write_bytes(backup / "note.txt", "mine");
            Told told(*fx.service);

            if (at_start) fx.service->set_aside_unreadable_files();
            const auto saved = save();
            ASSERT_TRUE(saved.has_value()) << saved.error();
            ASSERT_TRUE(save().has_value());

            const fs::path kept = fx.file(file + ".bak.corrupt-1765000000");
            ASSERT_EQ(told.files.size(), 1u);
            EXPECT_EQ(told.files[0].file, backup);
            EXPECT_EQ(told.files[0].kept_as, kept);
            EXPECT_EQ(told.files[0].kind, app::persistence::SetAsideKind::Backup);
            EXPECT_EQ(read_bytes(kept / "note.txt"), "mine");
            EXPECT_TRUE(fs::is_directory(kept / "inside"));
            EXPECT_EQ(entries(fx.service->config_dir()), (std::set<std::string>{"avatars", file, kept.filename().string()}));
        }
    }
}

// A save killed after writing its temporary file leaves it behind. The next start-up or save that
// holds the file's lock removes it; the temporary file of a save still going on in another
// process is never removed: that save holds the lock.
TEST(StateFileTemps, TemporaryFilesOfKilledSavesAreRemovedAndThoseOfLiveSavesKept) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked from a dotfiles folder" : "in the application folder");
        Fixture fx;
        const fs::path dotfiles = fx.dir.path() / "dotfiles";
        fs::create_directories(dotfiles);
        if (linked) {
            write_bytes(dotfiles / "settings.json", kMine);
            fs::create_symlink(dotfiles / "settings.json", fx.file("settings.json"));
        }
        const fs::path temps_folder = fs::canonical(linked ? dotfiles : fx.service->config_dir());
        ASSERT_TRUE(fx.service->save_settings(settings_with_theme("First")).has_value());
        ASSERT_TRUE(fx.service->save_workspace(sc::WorkspaceState{}).has_value());
        fx.service->set_lock_wait(std::chrono::milliseconds(100));

        // A save killed midway leaves its temporary file.
        fs::path killed;
        {
            SaveStoppedMidway stopped(fx.service->config_dir(), settings_with_theme("Killed"));
            ASSERT_FALSE(stopped.temp().empty());
            EXPECT_EQ(fs::canonical(stopped.temp().parent_path()), temps_folder);
            killed = stopped.temp();
        }
        EXPECT_EQ(temps_in(temps_folder), std::vector<std::string>{killed.filename().string()});

        fs::path live_temp;
        {
            // A save alive in another process (it removed the killed one's file when it took the
            // lock): neither a start-up nor a save of this process or another touches its
            // temporary file, and saves of the other files go on.
            SaveStoppedMidway live(fx.service->config_dir(), settings_with_theme("Live"));
            live_temp = live.temp();
            ASSERT_FALSE(live_temp.empty());
            auto other = *PersistenceService::create_at(fx.service->config_dir());
            other->set_lock_wait(std::chrono::milliseconds(100));
            without_waiting_for([&] { live.kill(); }, [&] {
                for (auto* service : {fx.service.get(), other.get()}) {
                    service->set_aside_unreadable_files();
                    EXPECT_FALSE(service->save_settings(settings_with_theme("Meanwhile")).has_value());
                    EXPECT_TRUE(service->save_workspace(workspace_with("/meanwhile")).has_value());
                    EXPECT_TRUE(fs::exists(live_temp));
                }
            });
        }
        EXPECT_EQ(temps_in(temps_folder), std::vector<std::string>{live_temp.filename().string()});

        // Now that it was killed, the next start-up removes it; so does the next save, after another kill.
        fx.service->set_aside_unreadable_files();
        EXPECT_THAT(temps_in(temps_folder), testing::IsEmpty());
        {
            SaveStoppedMidway stopped(fx.service->config_dir(), settings_with_theme("Killed"));
            ASSERT_FALSE(stopped.temp().empty());
        }
        EXPECT_EQ(temps_in(temps_folder).size(), 1u);
        ASSERT_TRUE(fx.service->save_settings(settings_with_theme("Last")).has_value());
        EXPECT_THAT(temps_in(temps_folder), testing::IsEmpty());
        EXPECT_THAT(temps_in(fx.service->config_dir()), testing::IsEmpty());
        EXPECT_EQ(fx.service->load_settings().theme, "Last");
        EXPECT_EQ(fs::is_symlink(fx.file("settings.json")), linked);
    }
}

// A save refused because another save of this application still holds the file's lock says so;
// it says "another program" only when another program holds the lock (and this application's
// own save waits behind it).
TEST(StateFileLock, ASaveRefusedBehindThisApplicationsOwnSaveSaysWhoReallyHoldsTheLock) {
    for (const bool other_program : {false, true}) {
        SCOPED_TRACE(other_program ? "another program holds it" : "this application's own save holds it");
        Fixture fx;
        const fs::path lock = fx.file("settings.json.lock");
        std::optional<LockHolder> holder;
        if (other_program) holder.emplace(lock);
        // The first save holds the lock (stopped once its temporary file is written), or waits
        // for the holder.
        std::promise<void> reached;
        std::promise<void> go_on;
        auto go_on_future = go_on.get_future().share();
        fx.service->set_lock_wait(std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kHangGuard));
        fx.service->after_temp_written([&, go_on_future](const fs::path&) {
            reached.set_value();
            go_on_future.wait();
        });
        auto first = std::async(std::launch::async, [&] { return fx.service->save_settings(settings_with_theme("First")); });
        if (!other_program) ASSERT_EQ(reached.get_future().wait_for(test_support::kHangGuard), std::future_status::ready);

        auto second = *PersistenceService::create_at(fx.service->config_dir());
        second->set_lock_wait(std::chrono::milliseconds(50));
        const auto refused = second->save_settings(settings_with_theme("Second"));
        ASSERT_FALSE(refused.has_value());
        if (other_program) {
            EXPECT_EQ(refused.error(), fmt::format("Failed to save settings.json: another program holds its lock {} (flock, process {})",
                                                   lock.string(), holder->pid()));
            holder->stop();
        } else {
            EXPECT_EQ(refused.error(),
                      fmt::format("Failed to save settings.json: an earlier save of it by this application has not finished "
                                  "(it holds {})",
                                  lock.string()));
        }
        go_on.set_value();
        ASSERT_EQ(first.wait_for(test_support::kHangGuard), std::future_status::ready);
        EXPECT_TRUE(first.get().has_value());
        EXPECT_EQ(fx.service->load_settings().theme, "First");
    }
}

// Whatever stands at "<file>.lock" and is no lock file (a folder, a link, a pipe) is set aside
// once and told, and a new lock file is made and held: the save goes on locked, never unlocked.
// One that cannot be set aside refuses the save, naming the lock.
TEST(StateFileLock, ALockFileThatIsNoRegularFileIsSetAsideOnceAndNoSaveGoesOnUnlocked) {
    struct Shape {
        std::string name;
        std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
        // How the set-aside entry shows that it is what stood there.
        std::function<bool(const fs::path& kept, const fs::path& elsewhere)> kept_is;
    };
    const std::vector<Shape> shapes = {
        {"a folder",
         [](auto& lock, auto&) {
             fs::create_directories(lock / "inside");
             write_bytes(lock / "note.txt", "mine");
         },
         [](auto& kept, auto&) { return read_bytes(kept / "note.txt") == "mine" && fs::is_directory(kept / "inside"); }},
        {"a link to a file",
         [](auto& lock, auto& elsewhere) {
             write_bytes(elsewhere, "not a lock");
             fs::create_symlink(elsewhere, lock);
         },
         [](auto& kept, auto& elsewhere) {
             return fs::is_symlink(kept) && fs::read_symlink(kept) == elsewhere && read_bytes(elsewhere) == "not a lock";
         }},
        {"a dangling link", [](auto& lock, auto& elsewhere) { fs::create_symlink(elsewhere, lock); },
         [](auto& kept, auto& elsewhere) { return fs::is_symlink(kept) && !fs::exists(elsewhere); }},
        {"a pipe", [](auto& lock, auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
         [](auto& kept, auto&) { return fs::is_fifo(kept); }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Fixture fx;
        fx.service->set_unix_clock([] { return std::int64_t{1765000000}; });
        const fs::path lock = fx.file("settings.json.lock");
        const fs::path elsewhere = fx.dir.path() / "elsewhere";
        shape.make(lock, elsewhere);
        Told told(*fx.service);

        // Start-up and loads leave it; the first save sets it aside.
        fx.service->set_aside_unreadable_files();
        EXPECT_EQ(fx.service->load_settings().theme, "Dark");
        ASSERT_TRUE(fx.service->save_settings(settings_with_theme("One")).has_value());
        ASSERT_TRUE(fx.service->save_settings(settings_with_theme("Two")).has_value());
        const fs::path kept = fx.file("settings.json.lock.corrupt-1765000000");
        ASSERT_EQ(told.files.size(), 1u);
        EXPECT_EQ(told.files[0].file, lock);
        EXPECT_EQ(told.files[0].kept_as, kept);
        EXPECT_EQ(told.files[0].kind, app::persistence::SetAsideKind::Lock);
        EXPECT_TRUE(shape.kept_is(kept, elsewhere));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        EXPECT_EQ(fx.service->load_settings().theme, "Two");

        // The new lock file is the lock: a program holding it holds up the next save.
        fx.service->set_lock_wait(std::chrono::milliseconds(50));
        LockHolder holder(lock);
        const auto held = fx.service->save_settings(settings_with_theme("Held"));
        ASSERT_FALSE(held.has_value());
        EXPECT_THAT(held.error(), testing::StartsWith("Failed to save settings.json: another program holds its lock"));
    }

    // A lock file that can be neither opened nor moved (immutable): the save is refused.
    Fixture fx;
    ASSERT_TRUE(fx.service->save_settings(settings_with_theme("Before")).has_value());
    const fs::path lock = fx.file("settings.json.lock");
    if (::geteuid() != 0 || test_support::run_process({"chattr", "+i", lock.string()}).exit_code != 0) {
        GTEST_SKIP() << "no immutable flag here";
    }
    const auto refused = fx.service->save_settings(settings_with_theme("After"));
    test_support::run_process({"chattr", "-i", lock.string()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), testing::StartsWith("Failed to save settings.json: cannot lock " + lock.string() + ": "));
    EXPECT_EQ(fx.service->load_settings().theme, "Before");
}

// While this process sets aside the folder standing at the lock's place, another program saving
// the same file opens the lock name and so makes a regular lock file there first. The mend locks
// that file (no second one can be made) instead of refusing the save; the other program's own
// flock then finds it held.
TEST(StateFileLock, ALockFileAnotherProgramMakesDuringTheSetAsideIsTheLock) {
    test_support::TempDir dir{"lock-mend"};
    const fs::path lock = dir.path() / "workspace.json.lock";
    fs::create_directories(lock / "inside");
    const fs::path kept = dir.path() / "workspace.json.lock.kept";
    auto set_aside = [&](const fs::path& at) -> std::expected<void, std::string> {
        fs::rename(at, kept);
        const auto made = test_support::run_process({"touch", at.string()});
        if (made.exit_code != 0) return std::unexpected("touch failed: " + made.err);
        return {};
    };
    auto held = app::persistence::FileLock::acquire(lock, std::chrono::steady_clock::now() + std::chrono::seconds(5), set_aside);
    ASSERT_TRUE(held.has_value()) << held.error().unusable.value_or("busy");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_TRUE(fs::is_directory(kept / "inside"));
    EXPECT_EQ(test_support::run_process({"flock", "-n", lock.string(), "true"}).exit_code, 1) << "the lock is not held";
}
