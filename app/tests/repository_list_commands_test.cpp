// open_repository and the known-repository list commands through the dispatcher, over a
// temporary application folder and repositories built with git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "app/commands/commands_ui.hpp"
#include "app/commands/repository_commands.hpp"
#include "app/logging.hpp"
#include "app/shell/startup.hpp"
#include "app/state_management/global_state.hpp"
#include "test_support/frozen_folder.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/lock_holder.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

#include "command_backend.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace cmd = app::commands;
using testing::HasSubstr;

namespace {

struct Backend : app_test::CommandBackend {
    Backend() : CommandBackend("list-commands") {}
    // A second process on another backend's application folder.
    explicit Backend(const fs::path& shared_app_folder) : CommandBackend("list-commands", shared_app_folder) {}

    // How many RepositoryListUpdated signals arrived since the last look.
    int list_signals() {
        int n = 0;
        while (auto s = signals.try_recv()) n += std::holds_alternative<sm::state_signal::RepositoryListUpdated>(*s);
        return n;
    }
    // path -> last_opened of workspace.json.
    std::map<std::string, std::int64_t> stored() const {
        std::map<std::string, std::int64_t> out;
        for (const auto& r : state->services->persistence->load_workspace().repositories) out[r.path] = r.last_opened;
        return out;
    }
    std::vector<std::string> entry_paths() const {
        std::vector<std::string> out;
        for (const auto& e : state->repository_manager->repository_entries())
            std::visit([&](const auto& v) { out.push_back(v.path); }, e);
        return out;
    }
};

std::string args_with_path(std::string_view path) {
    return boost::json::serialize(boost::json::object{{"path", boost::json::string(path)}});
}

}  // namespace

TEST(RepositoryListCommands, AddNormalisesRefreshesAndRemoveFindsEitherSpelling) {
    Backend b;
    test_support::TempRepo repo;
    const std::string path = repo.path().string();
    test_support::ScopedLogCapture capture({&app::target_logger(cmd::kRepoControlLogTarget)});
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(b.call("add_repository_to_list", args_with_path(path + "//")), "null");
    EXPECT_EQ(b.list_signals(), 1);
    auto stored = b.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GE(stored.at(path), before);
    EXPECT_EQ(b.entry_paths(), std::vector<std::string>{path});
    EXPECT_EQ(capture.count("add_repository_to_list command invoked: path=" + path + "//"), 1u);
    EXPECT_EQ(capture.count("Added repository to known list: " + path), 1u);

    // Adding again, spelled another way, keeps one entry.
    EXPECT_EQ(b.call("add_repository_to_list", args_with_path(path + "/.")), "null");
    EXPECT_EQ(b.stored().size(), 1u);

    EXPECT_EQ(b.call("remove_repository_from_list", args_with_path(path + "/")), "null");
    EXPECT_TRUE(b.stored().empty());
    EXPECT_TRUE(b.entry_paths().empty());
    b.list_signals();
    // Removing an unknown path still writes, refreshes, logs and answers null.
    EXPECT_EQ(b.call("remove_repository_from_list", args_with_path("/never/known")), "null");
    EXPECT_EQ(b.list_signals(), 1);
    EXPECT_EQ(capture.count("Removed repository from known list: /never/known"), 1u);

    EXPECT_EQ(b.call("add_repository_to_list", "{}"),
              "ERR \"invalid args `path` for command `add_repository_to_list`: command add_repository_to_list missing "
              "required key path\"");
}

// Two processes on one application folder (two windows, or the window and a script), each
// changing the list and the layout while the other runs: every change lands on what the file
// holds, so neither loses the other's; a process started later lists what the file has.
TEST(RepositoryListCommands, TwoProcessesOnOneFolderKeepEachOthersChanges) {
    test_support::TempRepo ra, rb, rc;  // outlive the sessions
    Backend a;
    Backend b(a.app_folder);
    rc.commit_file("c.txt", "c\n", "one");
    const std::string pa = ra.path().string(), pb = rb.path().string(), pc = rc.path().string();
    enum class Do { Add, Remove, Open, Layout };
    struct Step {
        Backend* who;
        Do what;
        std::string path;  // the layout's "left" size for Layout
        std::set<std::string> listed;
        double left;  // the file's "left" panel size; 0: none
    };
    const std::vector<Step> steps = {
        {&a, Do::Add, pa, {pa}, 0},
        {&b, Do::Add, pb, {pa, pb}, 0},
        {&b, Do::Layout, "10", {pa, pb}, 10},
        {&a, Do::Layout, "20", {pa, pb}, 20},
        {&a, Do::Remove, pb, {pa}, 20},
        {&b, Do::Open, pc, {pa, pc}, 20},
        {&a, Do::Open, pc, {pa, pc}, 20},  // opened again: its time is set, no second entry
        {&b, Do::Add, pb, {pa, pb, pc}, 20},
        {&a, Do::Remove, pa, {pb, pc}, 20},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << ++n);
        const std::string args = args_with_path(step.path);
        switch (step.what) {
            case Do::Add: EXPECT_EQ(step.who->call("add_repository_to_list", args), "null"); break;
            case Do::Remove: EXPECT_EQ(step.who->call("remove_repository_from_list", args), "null"); break;
            case Do::Open: EXPECT_EQ(step.who->call("open_repository", args), "null"); break;
            case Do::Layout: {
                sc::WorkspaceState sent;
                sent.panel_sizes["left"] = std::stod(step.path);
                std::promise<std::expected<void, std::string>> saved;
                cmd::save_workspace_layout(*step.who->state, sent, [&saved](const auto& r) { saved.set_value(r); });
                EXPECT_TRUE(saved.get_future().get().has_value());
                break;
            }
        }
        ASSERT_TRUE(step.who->await_workspace_saves());
        const sc::WorkspaceState file = a.state->services->persistence->load_workspace();
        std::set<std::string> listed;
        for (const auto& r : file.repositories) listed.insert(r.path);
        EXPECT_EQ(listed, step.listed);
        EXPECT_EQ(file.repositories.size(), step.listed.size());
        EXPECT_EQ(file.panel_sizes.contains("left") ? file.panel_sizes.at("left") : 0.0, step.left);
    }
    // A process started now lists what the file holds.
    Backend later(a.app_folder);
    const std::vector<std::string> paths = later.entry_paths();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{pb, pc}));
    EXPECT_EQ(paths.size(), 2u);
}

// A second instance starts on the repository another one is removing from the list. Its
// start-up chose the repository from a read of workspace.json made without the lock, before the
// removal landed; its refresh of last_opened lands after. The removal was answered Success, so it
// stays: the refresh touches only an entry the file still has, and the starting instance's own
// list follows the file. Two orders: the removal landing between the start-up's read and its
// refresh, and the removal and the start-up both waiting behind a lock another program holds.
TEST(RepositoryListCommands, ARemovalAnsweredSuccessStaysWhenASecondInstanceStartsOnThatRepository) {
    for (const bool behind_held_lock : {false, true}) {
        SCOPED_TRACE(behind_held_lock ? "both behind a held lock" : "removal between the start-up's read and refresh");
        test_support::TempRepo repo;  // outlives the sessions
        repo.commit_file("a.txt", "a\n", "one");
        const std::string path = repo.path().string();
        Backend a;
        ASSERT_EQ(a.call("add_repository_to_list", args_with_path(path)), "null");
        ASSERT_TRUE(a.stored().contains(path));

        std::optional<Backend> b;
        if (!behind_held_lock) {
            b.emplace(a.app_folder);
            // The start-up's choice, from the file as it was.
            const auto chosen = app::shell::choose_eager_load_path(b->state->services->persistence->load_workspace());
            ASSERT_EQ(chosen, path);
            EXPECT_EQ(a.call("remove_repository_from_list", args_with_path(path)), "null");
            ASSERT_FALSE(a.stored().contains(path));
            app::shell::eager_load_task(b->state, *chosen);
        } else {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kHangGuard);
            a.state->services->persistence->set_lock_wait(wait);
            test_support::LockHolder holder(a.app_folder / "workspace.json.lock");
            test_support::ScopedLogCapture capture({&app::target_logger(app::persistence::kPersistenceLogTarget)});
            test_support::without_waiting_for([&] { holder.stop(); }, [&] {
                auto removed = a.call_async("remove_repository_from_list", args_with_path(path));
                // The removal has taken the repository out of the first instance's list and its
                // save is the next in line for the lock (that it left the list says only that the
                // save is queued: a start-up's refresh could still go first, and then that
                // instance rightly keeps what it opened before the removal landed). The second
                // instance starts now, on the file as it still is.
                ASSERT_TRUE(test_support::eventually([&] {
                    return a.entry_paths().empty() && capture.count("workspace.json.lock is held by flock") == 1;
                }));
                b.emplace(a.app_folder);
                b->state->services->persistence->set_lock_wait(wait);
                auto load = app::shell::start_eager_load(b->state);
                ASSERT_EQ(load.path, path);
                load.wait();  // the switch is made; its refresh waits for the lock
                EXPECT_TRUE(a.stored().contains(path)) << "saved while another program held the lock";
                holder.stop();
                EXPECT_EQ(removed.get(), "null");
            });
        }
        ASSERT_TRUE(b->await_workspace_saves());
        ASSERT_TRUE(a.await_workspace_saves());
        EXPECT_FALSE(a.stored().contains(path)) << "a removal answered Success was undone";
        EXPECT_THAT(b->entry_paths(), testing::IsEmpty()) << "the second instance lists what the file no longer has";
        // The repository the second instance opened stays open there.
        EXPECT_EQ(b->state->repository_manager->active_path(), path);
    }
}

TEST(RepositoryListCommands, APathThatIsNoRepositoryIsRefusedWithItsReasonAndNotListed) {
    Backend b;
    test_support::TempDir dir{"not-repos"};
    fs::create_directories(dir.path() / "plain");
    struct Case {
        std::string path;
        std::string reply_start;
    };
    const std::vector<Case> cases = {
        {(dir.path() / "gone").string(), "Failed to add repository: " + (dir.path() / "gone").string() + " does not exist"},
        {(dir.path() / "plain").string(),
         "Failed to add repository: " + (dir.path() / "plain").string() + " is not a Git repository ("},
    };
    for (const auto& c : cases) {
        const std::string reply = b.call("add_repository_to_list", args_with_path(c.path));
        EXPECT_THAT(reply, testing::StartsWith("ERR {\"Generic\":\"" + c.reply_start)) << reply;
        EXPECT_TRUE(b.entry_paths().empty()) << c.path;
        EXPECT_TRUE(b.stored().empty()) << c.path;
        EXPECT_EQ(b.list_signals(), 0) << c.path;
    }
}

TEST(RepositoryListCommands, AFailedWriteAnswersItsErrorKeepsMemoryAndSendsNoSignal) {
    Backend b;
    test_support::TempRepo repo;
    const std::string path = repo.path().string();
    // Nothing can be written in the application folder.
    test_support::FrozenFolder frozen(b.app_folder);
    ASSERT_TRUE(frozen.frozen());
    const std::string reply = b.call("add_repository_to_list", args_with_path(path));
    EXPECT_THAT(reply, testing::StartsWith("ERR {\"Generic\":")) << reply;
    EXPECT_EQ(b.list_signals(), 0);
    EXPECT_EQ(b.entry_paths(), std::vector<std::string>{path});
    EXPECT_THAT(b.call("remove_repository_from_list", args_with_path(path)), testing::StartsWith("ERR "));
    EXPECT_EQ(b.list_signals(), 0);
    EXPECT_TRUE(b.entry_paths().empty());
}

TEST(OpenRepositoryCommand, OpensSwitchesAndRemovingTheActiveOneKeepsItOpen) {
    Backend b;
    test_support::TempRepo first, second;
    first.commit_file("a.txt", "a\n", "one");
    second.commit_file("b.txt", "b\n", "two");
    test_support::ScopedLogCapture capture({&app::target_logger(cmd::kRepoControlLogTarget)});

    const std::string missing = (first.path() / "nope").string();
    EXPECT_THAT(b.call("open_repository", args_with_path(missing)), HasSubstr("Failed to open repository: "));
    EXPECT_EQ(b.state->repository_manager->active_context(), nullptr);

    EXPECT_EQ(b.call("open_repository", args_with_path(first.path().string())), "null");
    EXPECT_EQ(b.state->repository_manager->active_path(), first.path().string());
    // Again while active: still null.
    EXPECT_EQ(b.call("open_repository", args_with_path(first.path().string())), "null");
    EXPECT_EQ(b.call("open_repository", args_with_path(second.path().string() + "/")), "null");
    EXPECT_EQ(b.state->repository_manager->active_path(), second.path().string());
    EXPECT_EQ(capture.count("Opening/switching repository to path: "), 4u);
    ASSERT_TRUE(b.await_workspace_saves());
    EXPECT_EQ(b.stored().size(), 2u);

    EXPECT_EQ(b.call("remove_repository_from_list", args_with_path(second.path().string())), "null");
    EXPECT_EQ(b.state->repository_manager->active_path(), second.path().string());
    EXPECT_EQ(b.entry_paths(), std::vector<std::string>{first.path().string()});
    EXPECT_EQ(b.stored().count(second.path().string()), 0u);
}

// An open answered Success lists what it opened, also when that repository is already the active
// one (its entry was removed meanwhile): in this process, in the file, and at the next start. Both
// ways of meeting the active repository: the very key, and another spelling of its folder.
TEST(OpenRepositoryCommand, OpeningTheActiveRepositoryAfterItsRemovalListsItAgain) {
    test_support::TempRepo repo;  // outlives the sessions
    repo.commit_file("a.txt", "a\n", "one");
    const std::string path = repo.path().string();
    for (const std::string& spelling : {path, path + "/."}) {
        SCOPED_TRACE(spelling);
        Backend b;
        ASSERT_EQ(b.call("open_repository", args_with_path(path)), "null");
        ASSERT_EQ(b.call("remove_repository_from_list", args_with_path(path)), "null");
        ASSERT_TRUE(b.await_workspace_saves());
        ASSERT_TRUE(b.stored().empty());
        b.list_signals();

        EXPECT_EQ(b.call("open_repository", args_with_path(spelling)), "null");
        EXPECT_EQ(b.state->repository_manager->active_path(), path);
        EXPECT_EQ(b.entry_paths(), std::vector<std::string>{path});
        EXPECT_GE(b.list_signals(), 1);
        ASSERT_TRUE(b.await_workspace_saves());
        EXPECT_TRUE(b.stored().contains(path));
        Backend later(b.app_folder);
        EXPECT_EQ(later.entry_paths(), std::vector<std::string>{path});
    }
}

// Another program holds workspace.json's lock. Opening and creating a repository save its entry in
// the workspace file's lane: each answers, and a read of the repository it opened answers after
// it, while the lock is held (on a Repository thread the save held the open, and the repository
// commands behind it, until the lock's bound). Once the lock is let go the file holds the entry.
TEST(OpenRepositoryCommand, OpenAndCreateAnswerWhileAnotherProgramHoldsTheWorkspaceLock) {
    test_support::TempDir targets{"created"};
    test_support::TempRepo existing;
    existing.commit_file("a.txt", "a\n", "one");
    struct Case {
        std::string command;
        std::string args;
        std::string path;  // as listed
    };
    const std::string created = (targets.path() / "new").string();
    const std::vector<Case> cases = {
        {"open_repository", args_with_path(existing.path().string()), existing.path().string()},
        {"create_repository", boost::json::serialize(boost::json::object{{"targetPath", created}}), created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Backend b;
        // The save waits as long as the holder holds; it lets go once the commands answered.
        b.state->services->persistence->set_lock_wait(
            std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kHangGuard));
        test_support::LockHolder holder(b.app_folder / "workspace.json.lock");
        test_support::without_waiting_for([&] { holder.stop(); }, [&] {
            EXPECT_EQ(b.call(c.command, c.args), "null");
            EXPECT_EQ(b.state->repository_manager->active_path(), c.path);
            EXPECT_THAT(b.call("get_commit_details", R"({"ids":[]})"), testing::StartsWith(R"({"commits":[])"));
        });
        EXPECT_TRUE(b.stored().empty()) << "saved while another program held the lock";
        holder.stop();
        ASSERT_TRUE(b.await_workspace_saves());
        const auto stored = b.stored();
        EXPECT_EQ(stored.size(), 1u);
        EXPECT_TRUE(stored.contains(c.path));
    }
}

// A NUL byte ends a file name for the system, so "<dir>/c\0/../../elsewhere" would reach it as
// "<dir>/c": every command that takes a folder refuses such a path whole, before it touches
// anything.
TEST(PathCommands, APathHoldingANulIsRefusedByEveryCommandThatTakesOne) {
    Backend b;
    test_support::TempRepo source;
    source.commit_file("a.txt", "a\n", "one");
    test_support::TempDir dir{"nul-targets"};
    const std::string known = source.path().string();
    ASSERT_EQ(b.call("add_repository_to_list", args_with_path(known)), "null");
    const auto listed_before = b.entry_paths();
    const auto stored_before = b.stored();
    b.list_signals();

    using namespace std::string_literals;
    const std::string base = dir.path().string();
    struct Case {
        const char* command;
        boost::json::object args;
    };
    const std::vector<Case> cases = {
        {"clone_repository",
         {{"url", boost::json::string(known)}, {"targetPath", boost::json::string(base + "/c\0/../../elsewhere"s)}}},
        {"create_repository", {{"targetPath", boost::json::string(base + "/n\0zzz"s)}}},
        {"open_repository", {{"path", boost::json::string(known + "\0/ignored"s)}}},
        {"add_repository_to_list", {{"path", boost::json::string(known + "\0"s)}}},
        {"remove_repository_from_list", {{"path", boost::json::string(known + "\0"s)}}},
    };
    for (const auto& c : cases) {
        const std::string reply = b.call(c.command, boost::json::serialize(c.args));
        EXPECT_THAT(reply, testing::StartsWith("ERR ")) << c.command;
        EXPECT_THAT(reply, HasSubstr("contains a NUL byte, which no file name on Linux can hold")) << c.command;
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.command;
        EXPECT_EQ(b.entry_paths(), listed_before) << c.command;
        EXPECT_EQ(b.stored(), stored_before) << c.command;
        EXPECT_EQ(b.state->repository_manager->active_context(), nullptr) << c.command;
        EXPECT_EQ(b.list_signals(), 0) << c.command;
    }
}

// The manager refuses such a target itself too, for callers that do not come through a command.
TEST(PathCommands, TheManagerRefusesANulInACloneOrCreateTarget) {
    Backend b;
    test_support::TempDir dir{"nul-manager"};
    using namespace std::string_literals;
    auto cloned = b.state->repository_manager->clone_repository("file:///nowhere", dir.path().string() + "/c\0/x"s);
    ASSERT_FALSE(cloned.has_value());
    EXPECT_THAT(cloned.error().display(), HasSubstr("Invalid target path: the path contains a NUL byte"));
    auto created = b.state->repository_manager->create_repository(dir.path().string() + "/n\0zzz"s);
    ASSERT_FALSE(created.has_value());
    EXPECT_THAT(created.error().display(), HasSubstr("Invalid target path: the path contains a NUL byte"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(b.entry_paths().empty());
}

// Three processes on one application folder add 40 repositories each while workspace.json.lock
// is a folder: one of them sets it aside (told once), every add is answered Success, and every
// one of the 120 is in the file: no save went on without the lock.
TEST(RepositoryListCommands, ThreeProcessesAddingWithAFolderAtTheLockKeepEveryAnsweredAdd) {
    constexpr int kProcesses = 3;
    constexpr int kAdds = 40;
    test_support::TempDir repos{"many-repos"};
    std::string script = "cd '" + repos.path().string() + "' && for i in $(seq 0 " +
                         std::to_string(kProcesses * kAdds - 1) + "); do git init -q r$i || exit 1; done";
    ASSERT_EQ(test_support::run_process({"sh", "-c", script}).exit_code, 0);
    test_support::TempDir folders{"shared-app"};
    const fs::path app_folder = folders.path() / "app";
    const fs::path lock = app_folder / "workspace.json.lock";
    fs::create_directories(lock / "inside");
    std::ofstream(lock / "note.txt") << "mine";

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 0;
            {
                Backend b(app_folder);
                std::ofstream out(folders.path() / ("answers-" + std::to_string(p)));
                for (int i = 0; i < kAdds; ++i) {
                    const fs::path repo = repos.path() / ("r" + std::to_string(p * kAdds + i));
                    out << repo.string() << "\t" << b.call("add_repository_to_list", args_with_path(repo.string())) << "\n";
                }
                int notices = 0;
                while (auto s = b.signals.try_recv()) {
                    if (auto* e = std::get_if<sm::state_signal::BackendEvent>(&*s))
                        notices += std::holds_alternative<sc::backend_event::Notice>(e->event);
                }
                out << "notices\t" << notices << "\n";
                code = out.good() ? 0 : 1;
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::string> answered_success;
    int answers = 0, notices = 0;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream in(folders.path() / ("answers-" + std::to_string(p)));
        std::string path, reply;
        while (std::getline(in, path, '\t') && std::getline(in, reply)) {
            if (path == "notices") {
                notices += std::stoi(reply);
                continue;
            }
            ++answers;
            EXPECT_EQ(reply, "null") << path;
            if (reply == "null") answered_success.insert(path);
        }
    }
    EXPECT_EQ(answers, kProcesses * kAdds);
    auto persistence = *app::persistence::PersistenceService::create_at(app_folder);
    std::set<std::string> stored;
    for (const auto& r : persistence->load_workspace().repositories) stored.insert(r.path);
    std::vector<std::string> lost;
    std::ranges::set_difference(answered_success, stored, std::back_inserter(lost));
    EXPECT_THAT(lost, testing::IsEmpty()) << "adds answered Success but not in workspace.json";
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kProcesses * kAdds));
    EXPECT_EQ(notices, 1);
    // The folder was set aside once, whole; a lock file took its place.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(app_folder))
        if (e.path().filename().string().starts_with("workspace.json.lock.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::is_directory(kept[0] / "inside"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}
