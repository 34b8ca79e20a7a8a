/*
 * Tests the switching between open repositories, the state computed for one of them and the events
 * that reach the page, on temporary git repositories. App builds the persistence, the services and
 * the manager, and by default gives the manager a runner whose jobs stop at a Gate, so a test
 * decides when an operation ends. Signals sent by the manager queue in one channel: drain and kind
 * turn them into strings to compare, or a broadcaster takes the receiver and PageEvents collects
 * what it sends. SilentServer stands in for a remote that hangs, for the one test that runs the
 * real operations. Calls expected to block run on a second thread, and the waits for progress are
 * bounded by the hang guard.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/logging.hpp"
#include "app/state_management/global_state.hpp"
#include "app/state_management/repository_manager.hpp"
#include "app/state_management/state_broadcaster.hpp"
#include "shared_contracts/concurrency/join_handle.hpp"
#include "shared_contracts/json_writer.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace sm = app::state_management;
using namespace std::chrono_literals;
using testing::ElementsAre;

namespace {

// A gate a fake operation waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    // Serves two conditions, `entered` and `open`, with waiters of both kinds possible at once.
    // Hence notify_all, and a predicate on each wait: a wake-up meant for the other side just goes
    // back to waiting.
    std::condition_variable cv;
    // Nothing sets this back to false, so a second release does no harm and an operation that
    // arrives after the release passes straight through.
    bool open = false;
    bool entered = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        // Set and announced before the wait, under the same lock, so a test that sees `entered`
        // knows the job has reached the gate and will stay there until release.
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool wait_entered(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a job that arrived before this call counts
        // at once. False means the timeout passed with no job at the gate.
        return cv.wait_for(lock, timeout, [&] { return entered; });
    }
};

// One application over its own temporary folder. `dir` is declared first and so destroyed last,
// after the services and the manager that work in it. The gate is shared because the runner and
// its jobs hold it too, and a job left behind by a deadline may still be waiting there.
struct App {
    test_support::TempDir dir{"manager"};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    sm::AppServicesHandle services;
    std::shared_ptr<sm::RepositoryManager> manager;

    // `real_operations`: the processor runs the real operations instead of the held fake one.
    explicit App(std::optional<sc::WorkspaceState> workspace = std::nullopt, bool real_operations = false,
                 sm::SessionLimits limits = {}) {
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        // Written before the manager is built, so that the manager can start from a workspace file
        // that already has these repositories.
        if (workspace) {
            EXPECT_TRUE(persistence->save_workspace(*workspace).has_value());
        }
        auto [tx, rx] = sm::make_state_signal_channel();
        services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx));
        sm::ContextOptions options;
        // The fake runner disregards the command and does no git work: its job waits at the gate,
        // then reports Completed. The setup is moved into the job and so lives as long as the job
        // does, not just for the length of this call.
        options.start_runner = [gate = gate](sc::RepositoryCommand, git_logic::operations::RunnerSetup setup) {
            return sc::concurrency::spawn_job([gate, setup = std::move(setup)]() mutable
                                                  -> sc::Result<git_logic::operations::RunOutcome> {
                gate->enter_and_wait();
                return git_logic::operations::RunOutcome::Completed;
            });
        };
        // Replaces the whole option set and with it the fake start_runner. It has to happen before
        // the manager is constructed from these options, on the next line.
        if (real_operations) options = {};
        manager = std::make_shared<sm::RepositoryManager>(services, options, limits);
    }
    ~App() {
        // The release comes first because shutdown_all waits for a running operation: with the
        // gate still closed, a test that ended early would hang here instead of reporting its
        // failure.
        gate->release();
        manager->shutdown_all();
    }

    // Everything sent so far, by kind name.
    std::vector<sm::StateSignal> drain(sc::concurrency::QueueReceiver<sm::StateSignal>& rx) {
        std::vector<sm::StateSignal> out;
        // Takes what is queued now and does not wait, so a signal sent later turns up in the next
        // drain. RepoState signals are dropped, so the exact sequences the tests compare do not
        // depend on how many of those arrive in between.
        while (auto s = rx.try_recv()) {
            if (!std::holds_alternative<sm::state_signal::RepoState>(*s)) out.push_back(std::move(*s));
        }
        return out;
    }
};

// The two kinds that carry a status get its JSON appended, so a comparison also covers the path
// and the reason. The last branch names whatever is left over, so a new signal type needs a branch
// of its own here, or it would be reported as RepositoryListUpdated.
std::string kind(const sm::StateSignal& s) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, sm::state_signal::RepoState>) return "RepoState";
            else if constexpr (std::is_same_v<T, sm::state_signal::ProcessorStatus>) return "ProcessorStatus";
            else if constexpr (std::is_same_v<T, sm::state_signal::AppSettings>) return "AppSettings";
            else if constexpr (std::is_same_v<T, sm::state_signal::BackendEvent>) return "BackendEvent";
            else if constexpr (std::is_same_v<T, sm::state_signal::BroadcastAppRepoStatus>)
                return "AppRepoStatus " + sc::to_json(v.status);
            else if constexpr (std::is_same_v<T, sm::state_signal::BroadcastReadyPayload>)
                return "Ready " + sc::to_json(*v.payload.app_repo_status);
            else return "RepositoryListUpdated";
        },
        s);
}

// A git:// server on 127.0.0.1 that accepts every connection and never answers.
class SilentServer {
public:
    SilentServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the value-initialisation, which asks the system for a free
        // port. Test programs running side by side therefore do not fight over a fixed one.
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The port chosen by the system is known only after getsockname has filled the address in.
        // It comes in network byte order, and url() needs it as an ordinary number.
        port_ = ntohs(address.sin_port);
        // Started last, when the socket is already listening, since the thread reads listen_fd_
        // without a lock.
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The way out of the loop: the destructor shuts the listening socket down, which
                // makes the blocked accept fail.
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                // The connection is kept open on purpose. Closing it would show the client an end
                // of stream, and its fetch would fail quickly instead of hanging.
                accepted_.push_back(fd);
                changed_.notify_all();
            }
        });
    }
    ~SilentServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // The join follows the shutdown that wakes the thread and comes before the loop over
        // accepted_. Once the thread is gone nothing else adds to the list, so the loop needs no
        // lock.
        thread_.join();
        for (int fd : accepted_) ::close(fd);
    }
    std::string url() const { return "git://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }
    bool wait_for_connection() {
        std::unique_lock lock(mutex_);
        // A connection accepted before this call counts as well, because the list is tested before
        // waiting.
        return changed_.wait_for(lock, test_support::kHangGuard, [&] { return !accepted_.empty(); });
    }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> accepted_;
    std::thread thread_;
};

// A repository with one commit of `file`.
test_support::TempRepo repo_with_commit(std::string_view file, std::string_view message) {
    test_support::TempRepo repo;
    repo.commit_file(file, std::string(file) + "\n", message);
    return repo;
}

// Queues `command` to the context's processor and waits until the fake operation holds.
void start_held_operation(const sm::RepositoryContextHandle& context, Gate& gate, sc::RepositoryCommand command) {
    ASSERT_TRUE(context->command_sender.try_send(std::move(command)).has_value());
    // `entered` stays true after the first job, so this proves a held operation just once for a
    // given gate. A failed ASSERT leaves this helper only, and the calling test runs on with the
    // failure recorded.
    ASSERT_TRUE(gate.wait_entered(test_support::kHangGuard));
}

// The tests that send this use the fake runner, so no branch is created: any command that occupies
// the processor would do.
sc::RepositoryCommand create_branch() {
    return sc::repository_command::CreateBranch{sc::CreateBranchArgs{"x", std::nullopt, false}};
}

std::vector<std::string> kinds(const std::vector<sm::StateSignal>& signals) {
    std::vector<std::string> out;
    for (const auto& s : signals) out.push_back(kind(s));
    return out;
}

// The workspace file once it lists `count` repositories: a switch records the repository and
// queues the save, which lands on the persistence's own thread.
sc::WorkspaceState saved_workspace(App& app, std::size_t count) {
    sc::WorkspaceState workspace;
    EXPECT_TRUE(test_support::eventually([&] {
        // Assigned to the outer variable, so the failure message and the returned value both show
        // the last read of the file, also when the expected count is not reached in time.
        workspace = app.services->persistence->load_workspace();
        return workspace.repositories.size() == count;
    })) << "the workspace file lists " << workspace.repositories.size() << " repositories";
    return workspace;
}

}  // namespace

TEST(RepositoryManager, OpenSwitchAndTheKnownList) {
    test_support::TempRepo one = repo_with_commit("a.txt", "first");
    test_support::TempRepo two = repo_with_commit("b.txt", "second");
    App app;

    // Opening during start-up: no phase signal while the receiver is parked.
    ASSERT_TRUE(app.manager->switch_to(one.path().string()).has_value());
    // This handle is kept across the later switch, so the test can still wait for the replaced
    // session to shut down and look at it.
    auto ctx = app.manager->active_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->path, one.path().string());
    auto rx = app.services->take_state_receiver();
    ASSERT_TRUE(rx);
    EXPECT_THAT(kinds(app.drain(*rx)), ElementsAre("RepositoryListUpdated", "Ready {\"type\":\"Ready\"}"));
    auto cached = ctx->cached_repo_state->read();
    ASSERT_TRUE(cached.has_value());
    ASSERT_EQ(cached->hydrated_commits.size(), 1u);
    EXPECT_EQ(cached->hydrated_commits[0].title, "first");

    // The same repository spelled with a trailing separator: no switch, but the open is recorded
    // in the known list (another process may have removed it), and the list is told.
    ASSERT_TRUE(app.manager->switch_to(one.path().string() + "/").has_value());
    EXPECT_THAT(kinds(app.drain(*rx)), ElementsAre("RepositoryListUpdated"));
    EXPECT_EQ(app.manager->active_context(), ctx);

    // A switch once the page listens: Switching, list, Ready; the old context is shut down.
    ASSERT_TRUE(app.manager->switch_to(two.path().string()).has_value());
    EXPECT_THAT(kinds(app.drain(*rx)),
                ElementsAre("AppRepoStatus {\"type\":\"Switching\",\"path\":\"" + two.path().string() + "\"}",
                            "RepositoryListUpdated", "Ready {\"type\":\"Ready\"}"));
    ctx->shutdown();  // waits for the background shut-down
    EXPECT_TRUE(ctx->is_shut_down());
    // Shutting a session down writes its commit graph into the repository's git folder, which is
    // why this check has to come after the shutdown call.
    EXPECT_TRUE(fs::exists(one.git_dir() / "git-stravel" / "graph.cache"));

    // A folder that is not a repository: the error, the real state, the previous one stays.
    test_support::TempDir plain{"plain"};
    auto failed = app.manager->switch_to(plain.path().string());
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().get_if<sc::BackendError::Generic>(), nullptr);
    EXPECT_THAT(failed.error().get_if<sc::BackendError::Generic>()->text,
                testing::StartsWith("Failed to open repository: could not find repository from '" + plain.path().string()));
    EXPECT_THAT(kinds(app.drain(*rx)),
                ElementsAre("AppRepoStatus {\"type\":\"Switching\",\"path\":\"" + plain.path().string() + "\"}",
                            "AppRepoStatus {\"type\":\"Ready\"}"));
    EXPECT_EQ(app.manager->active_context()->path, two.path().string());

    // The known list: persisted, and listed active first, then most recent first.
    const auto workspace = saved_workspace(app, 2);
    // Two, not three: the plain folder whose open failed was not recorded.
    ASSERT_EQ(workspace.repositories.size(), 2u);
    const auto entries = app.manager->repository_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::get<sc::repository_entry::Active>(entries[0]).path, two.path().string());
    EXPECT_EQ(std::get<sc::repository_entry::Known>(entries[1]).path, one.path().string());
}

TEST(RepositoryManager, EntriesFromTheWorkspaceFileAreSortedAndClonesComeFirst) {
    sc::WorkspaceState ws;
    ws.panel_sizes["left"] = 30;
    // Covers a duplicate and a trailing separator. "/r/old" appears with 100 and 150 and is listed
    // once with 150, and "/r/new/" is listed as "/r/new". Sorted by time, newest first, that gives
    // 300, 200, 150. None of these folders exists, and listing them does not need them to.
    ws.repositories = {{"/r/old", 100}, {"/r/new/", 300}, {"/r/mid", 200}, {"/r/old", 150}};
    App app(ws);
    // The clone entry is put straight into the session map, so the list and the refusal below can
    // be checked without a clone running.
    app.manager->with_sessions([](auto& sessions) {
        sm::LifecycleOperation op;
        op.target_path = "/r/cloning";
        op.operation_id = "clone-id";
        op.current_step = "Receiving objects: 1/2";
        op.progress_percent = 0.25f;
        sessions["/r/cloning"] = sm::session_entry::Provisioning{op};
    });
    const auto entries = app.manager->repository_entries();
    EXPECT_EQ(sc::to_json(entries),
              "[{\"status\":\"Provisioning\",\"path\":\"/r/cloning\",\"operation_id\":\"clone-id\",\"operation_type\":"
              "\"Clone\",\"progress_percent\":0.25,\"current_step\":\"Receiving objects: 1/2\"},"
              "{\"status\":\"Known\",\"path\":\"/r/new\",\"last_opened\":300},"
              "{\"status\":\"Known\",\"path\":\"/r/mid\",\"last_opened\":200},"
              "{\"status\":\"Known\",\"path\":\"/r/old\",\"last_opened\":150}]");
    // The folder does not exist either, yet the answer speaks of the clone: the entry in the
    // session map decides before a missing folder could be reported.
    auto refused = app.manager->switch_to("/r/cloning");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), sc::BackendError::generic("Cannot switch to repository that is currently being cloned"));

    // Writing one entry keeps the panel sizes and the file's other entries, and leaves that
    // entry once, as the list has it.
    ASSERT_TRUE(app.manager->persist_workspace("/r/old").has_value());
    const auto saved = app.services->persistence->load_workspace();
    EXPECT_EQ(saved.panel_sizes, ws.panel_sizes);
    // The entry written goes to the end, and its two old records, 100 and 150, become the single
    // 150. The others keep their order and even their spelling: "/r/new/" still has its separator
    // in the file.
    EXPECT_EQ(saved.repositories,
              (std::vector<sc::PersistedRepository>{{"/r/mid", 200}, {"/r/new/", 300}, {"/r/old", 150}}));
}

TEST(RepositoryManager, ShutdownAllWaitsForARunningOperation) {
    test_support::TempRepo repo = repo_with_commit("a.txt", "first");
    App app;
    ASSERT_TRUE(app.manager->switch_to(repo.path().string()).has_value());
    auto ctx = app.manager->active_context();
    start_held_operation(ctx, *app.gate, create_branch());

    auto done = std::async(std::launch::async, [&] { app.manager->shutdown_all(); });
    // A check in one direction: as long as shutdown_all waits for the held operation it cannot
    // fail, however slow the machine. The call runs on its own thread because it would otherwise
    // block the release below.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(ctx->is_shut_down());
    app.gate->release();
    done.get();
    EXPECT_TRUE(ctx->is_shut_down());
    // The operation was allowed to finish, not dropped: its completion report is in place by the
    // time the context counts as shut down.
    EXPECT_TRUE(ctx->last_completion_report->read().has_value());
    EXPECT_EQ(app.manager->active_context(), nullptr);
}

TEST(RepositoryManager, ASwitchBackWaitsForTheReplacedSessionToEnd) {
    test_support::TempRepo one = repo_with_commit("a.txt", "first");
    test_support::TempRepo two = repo_with_commit("b.txt", "second");
    App app;
    ASSERT_TRUE(app.manager->switch_to(one.path().string()).has_value());
    auto first = app.manager->active_context();
    start_held_operation(first, *app.gate, create_branch());
    // Succeeds while the first session's operation is still held, so a switch away does not wait
    // for the old session to end. Only the switch back to the same repository has to, as checked
    // next.
    ASSERT_TRUE(app.manager->switch_to(two.path().string()).has_value());

    // Back to the first repository while its old session still runs an operation.
    auto back = std::async(std::launch::async, [&] { return app.manager->switch_to(one.path().string()); });
    EXPECT_EQ(back.wait_for(300ms), std::future_status::timeout);
    app.gate->release();
    ASSERT_TRUE(back.get().has_value());
    EXPECT_TRUE(first->is_shut_down());
    // The return opens a new session. The old one is shut down by then and is not brought back to
    // life.
    EXPECT_NE(app.manager->active_context(), first);
}

TEST(RepositoryManager, ConcurrentSwitchesLeaveOneActiveSessionAndNoStrayOnes) {
    std::vector<std::unique_ptr<test_support::TempRepo>> repos;
    for (int i = 0; i < 3; ++i) {
        repos.push_back(std::make_unique<test_support::TempRepo>());
        repos.back()->commit_file("f.txt", std::to_string(i), "c");
    }
    App app;
    std::vector<std::thread> threads;
    for (int round = 0; round < 2; ++round) {
        // Six threads, two for each of the three repositories. The path is copied into the closure
        // because `r` refers to a loop variable that has moved on by the time the thread runs.
        for (auto& r : repos) threads.emplace_back([&, p = r->path().string()] { EXPECT_TRUE(app.manager->switch_to(p)); });
    }
    for (auto& t : threads) t.join();
    std::size_t active = 0;
    // Counts all entries of the map, whatever their kind. Which repository ends up active depends
    // on the threads' timing, so only the number is checked.
    app.manager->with_sessions([&](auto& sessions) { active = sessions.size(); });
    EXPECT_EQ(active, 1u);
}

TEST(RepositoryContext, UnifiedStateAvatarMapAndUnbornHead) {
    test_support::TempRepo repo;
    App app;
    ASSERT_TRUE(app.services->persistence
                    ->save_author_profiles({{"github", "author", std::nullopt, {"author@example.com"}, "https://a/1"}})
                    .has_value());
    // The profiles were written directly through the persistence after the services had been
    // built, so the services must be told to read them again before an avatar can be matched.
    app.services->reload_author_cache();

    // Unborn HEAD: the computation succeeds with no commits.
    auto ctx = sm::RepositoryContext::create(repo.path().string(), app.services);
    auto before = ctx->unified_state();
    EXPECT_EQ(before.serialize(),
              "{\"repo_state\":null,\"process_state\":{\"processor_status\":\"Idle\",\"last_completion_report\":null},"
              "\"app_settings\":null,\"app_repo_status\":null,\"repository_entries\":null}");
    ASSERT_TRUE(ctx->compute_and_cache_repo_state().has_value());
    auto state = ctx->unified_state();
    ASSERT_TRUE(state.repo_state.has_value());
    EXPECT_TRUE(state.repo_state->hydrated_commits.empty());
    EXPECT_TRUE(state.repo_state->avatar_map.empty());
    EXPECT_EQ(state.app_repo_status, sc::AppRepoStatus{sc::app_repo_status::Ready{}});

    // A commit whose author has a cached avatar.
    repo.commit_file("a.txt", "a\n", "first");
    const fs::path avatar = app.services->persistence->avatar_cache_path("https://a/1");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next computation. Its text is no image: for the map, a file at the cache path is enough.
    std::ofstream(avatar) << "png";
    ASSERT_TRUE(ctx->compute_and_cache_repo_state().has_value());
    state = ctx->unified_state();
    EXPECT_EQ(state.repo_state->avatar_map, (sc::AvatarMap{{"author@example.com", avatar.string()}}));
    ctx->shutdown();
}

TEST(RepositoryContext, AMissingOrTruncatedGraphFileOpensWithAnEmptyGraph) {
    test_support::TempRepo repo = repo_with_commit("a.txt", "first");
    App app;
    auto ctx = sm::RepositoryContext::create(repo.path().string(), app.services);
    ASSERT_TRUE(ctx->compute_and_cache_repo_state().has_value());
    ctx->shutdown();
    const fs::path graph = repo.git_dir() / "git-stravel" / "graph.cache";
    ASSERT_TRUE(fs::exists(graph));
    // Leaves the file present but far too short to hold the graph saved a moment ago. The last
    // check, more than 10 bytes, then shows that the second session's shutdown replaced it with a
    // full one.
    fs::resize_file(graph, 10);
    auto again = sm::RepositoryContext::create(repo.path().string(), app.services);
    ASSERT_TRUE(again->compute_and_cache_repo_state().has_value());
    again->shutdown();
    again->shutdown();  // a second call returns at once
    EXPECT_GT(fs::file_size(graph), 10u);
}

// A history broken right below HEAD (the parent's object is gone): the repository's state is
// still computed, with a graph file from before the break and without one; the commit panes ask
// their pages themselves and show the failure there.
TEST(RepositoryContext, AHistoryBrokenBelowHeadLeavesTheStateStanding) {
    test_support::TempRepo repo;
    for (int i = 1; i <= 4; ++i) repo.commit_file("a.txt", std::to_string(i) + "\n", "c" + std::to_string(i));
    App app;
    auto first = sm::RepositoryContext::create(repo.path().string(), app.services);
    ASSERT_TRUE(first->compute_and_cache_repo_state().has_value());
    first->shutdown();
    const fs::path graph = repo.git_dir() / "git-stravel" / "graph.cache";
    ASSERT_TRUE(fs::exists(graph));
    const std::string lost = repo.rev_parse("HEAD~1");
    // A loose object lies in a folder named by the first two digits of its id, in a file named by
    // the rest: ab12... is objects/ab/12.... The commits were just made and not packed, so this
    // removes the single copy.
    fs::remove(repo.git_dir() / "objects" / lost.substr(0, 2) / lost.substr(2));
    ASSERT_NE(repo.git_result({"rev-list", "HEAD"}).exit_code, 0);
    // The order matters: the first pass needs the graph file saved before the break, which the
    // second pass deletes. Removing a file that is already gone is no error.
    for (const bool with_graph : {true, false}) {
        SCOPED_TRACE(with_graph ? "with the graph file" : "without a graph file");
        if (!with_graph) fs::remove(graph);
        auto ctx = sm::RepositoryContext::create(repo.path().string(), app.services);
        auto computed = ctx->compute_and_cache_repo_state();
        EXPECT_TRUE(computed.has_value()) << (computed ? "" : computed.error());
        auto state = ctx->unified_state();
        ASSERT_TRUE(state.repo_state.has_value());
        // HEAD's own commit is still readable, but the list comes back empty as a whole and is not
        // cut off at the break.
        EXPECT_TRUE(state.repo_state->hydrated_commits.empty());
        EXPECT_EQ(state.app_repo_status, sc::AppRepoStatus{sc::app_repo_status::Ready{}});
        ctx->shutdown();
    }
}

TEST(RepositoryContext, AnOlderComputationNeverReplacesANewerOne) {
    sm::CachedRepoStateSlot slot;
    const auto older = slot.begin_computation();
    const auto newer = slot.begin_computation();
    sc::RepoStatePayload newer_state;
    newer_state.view_model.repository_path = "newer";
    sc::RepoStatePayload older_state;
    older_state.view_model.repository_path = "older";
    // The later computation finishes first and is stored. The earlier one then gets false and its
    // result is dropped, so a slow computation cannot put outdated state back.
    EXPECT_TRUE(slot.store(newer, newer_state, [] {}));
    EXPECT_FALSE(slot.store(older, older_state, [] {}));
    EXPECT_EQ(slot.read()->view_model.repository_path, "newer");
    // The order in which computations began decides, not the content: the same older_state is
    // accepted now, because this computation began after both others.
    EXPECT_TRUE(slot.store(slot.begin_computation(), older_state, [] {}));
    EXPECT_EQ(slot.read()->view_model.repository_path, "older");
}

TEST(RepositoryContext, ExitWaitsForACancelledTransferAtMostItsLimit) {
    test_support::TempRepo repo = repo_with_commit("a.txt", "first");
    App app;
    ASSERT_TRUE(app.manager->switch_to(repo.path().string()).has_value());
    auto ctx = app.manager->active_context();
    start_held_operation(ctx, *app.gate, sc::repository_command::FetchFromRemote{sc::FetchArgs{"origin"}});
    test_support::ScopedLogCapture capture({&app::target_logger(sm::kRepositoryContextLogTarget)});
    sm::ShutdownLimits limits;
    // A point in time, not a duration: the 200 ms run from here, so the limit is built directly
    // before the shutdown it applies to.
    limits.transfer_deadline = std::chrono::steady_clock::now() + 200ms;
    ctx->shutdown(limits);  // the fake fetch ignores its cancellation
    // Shut down although the fake job is still waiting at the gate. The session stops waiting at
    // the deadline and, as the log shows, still saves its graph.
    EXPECT_TRUE(ctx->is_shut_down());
    EXPECT_EQ(capture.count("did not end by the exit's deadline after its cancellation"), 1u);
    EXPECT_EQ(capture.count("Commit graph cache saved successfully"), 1u);
    app.gate->release();
}

namespace {

// What a running broadcaster sends to the page, and a wait (against a hang only) for an event
// holding a given text.
struct PageEvents {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;

    sm::EventSink sink() {
        // The sink keeps a pointer to this object, so a PageEvents must outlive the broadcaster
        // that uses it. The tests declare it before the jthread, whose destructor joins first.
        return [this](std::string_view name, std::string json) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            events.push_back(std::string(name) + " " + json);
            cv.notify_all();
            return {};
        };
    }
    bool wait_for(std::string_view needle) {
        std::unique_lock lock(mutex);
        // Searches all events since the start, not just new ones. A text that an earlier event
        // already held matches at once, so a test has to wait for something that could not have
        // been sent before.
        return cv.wait_for(lock, test_support::kHangGuard, [&] {
            return std::any_of(events.begin(), events.end(),
                               [&](const std::string& e) { return e.find(needle) != std::string::npos; });
        });
    }
};

}  // namespace

TEST(GlobalAppState, AnOutsideEditReachesThePageAsACoalescedPayload) {
    test_support::TempRepo repo = repo_with_commit("a.txt", "first");
    App app;
    auto state = std::make_shared<sm::GlobalAppState>(sm::GlobalAppState{app.services, app.manager});
    ASSERT_TRUE(app.manager->switch_to(repo.path().string()).has_value());

    PageEvents page;
    auto rx = app.services->take_state_receiver();
    ASSERT_TRUE(rx);
    std::jthread broadcaster =
        sm::start_state_broadcaster(sm::StateBroadcaster(page.sink(), std::move(*rx), sm::make_broadcast_source(state)));
    auto wait_for = [&](std::string_view needle) { return page.wait_for(needle); };

    // What the eager load left in the channel: the ready payload, then the list.
    ASSERT_TRUE(wait_for("\"repository_entries\":[{\"status\":\"Active\""));
    {
        // The broadcaster's thread may still be appending, so the list is read under the lock. The
        // wait above guarantees that there is a first event to look at.
        std::lock_guard lock(page.mutex);
        EXPECT_THAT(page.events.front(), testing::StartsWith("Tauri-State-Changed {\"repo_state\":{"));
        EXPECT_THAT(page.events.front(), testing::HasSubstr("\"app_repo_status\":{\"type\":\"Ready\"}"));
    }
    // Written behind the application's back, with no command or signal from the test: the change
    // has to be noticed in the folder itself.
    repo.write_file("new.txt", "edited outside\n");
    EXPECT_TRUE(wait_for("\"path\":\"new.txt\""));
    broadcaster.request_stop();
}

TEST(RepositoryManager, AFailedStateComputationOpensTheRepositoryAsUnavailableWithTheReason) {
    test_support::TempRepo repo = repo_with_commit("a.txt", "first");
    // A split index whose shared index is gone: the status scan cannot tell what is tracked.
    repo.git({"update-index", "--split-index"});
    std::string shared = repo.git({"rev-parse", "--shared-index-path"});
    while (!shared.empty() && shared.back() == '\n') shared.pop_back();
    // remove returns false when there was nothing to delete, so the assertion also proves that the
    // index really was split and is now broken.
    ASSERT_TRUE(std::filesystem::remove(repo.path() / shared)) << shared;
    App app;
    // Taken before the switch, unlike in the first test, so the phase signal is sent too. It is
    // InitialOpening and not Switching here, since no repository was active before.
    auto rx = app.services->take_state_receiver();
    ASSERT_TRUE(rx);
    test_support::ScopedLogCapture capture({&app::target_logger(sm::kRepositoryManagerLogTarget)});
    ASSERT_TRUE(app.manager->switch_to(repo.path().string()).has_value());
    EXPECT_EQ(capture.count("error Failed to compute repository state: "), 1u);
    // The switch ends in a state the page shows: the repository, unavailable, with the failure.
    EXPECT_THAT(kinds(app.drain(*rx)),
                ElementsAre("AppRepoStatus {\"type\":\"InitialOpening\",\"path\":\"" + repo.path().string() + "\"}",
                            "RepositoryListUpdated",
                            testing::StartsWith("Ready {\"type\":\"Unavailable\",\"path\":\"" + repo.path().string() +
                                                "\",\"reason\":\"")));
    ASSERT_NE(app.manager->active_context(), nullptr);
    EXPECT_EQ(saved_workspace(app, 1).repositories.size(), 1u);
}

TEST(RepositoryManager, ASwitchBackBehindASilentServerIsBoundedAndHoldsNoOtherOpenNorTheExit) {
    // Declared before the application and so destroyed after it: the server stays silent through
    // the whole exit, and a hang cannot be ended by its going away.
    SilentServer server;
    test_support::TempRepo a = repo_with_commit("a.txt", "a");
    test_support::TempRepo b = repo_with_commit("b.txt", "b");
    test_support::TempRepo c = repo_with_commit("c.txt", "c");
    a.git({"remote", "add", "origin", server.url()});
    sm::SessionLimits limits;
    limits.switch_back_wait = 1s;
    limits.exit_wait = 1s;
    auto app = std::make_unique<App>(std::nullopt, /*real_operations=*/true, limits);
    auto& manager = *app->manager;

    ASSERT_TRUE(manager.switch_to(a.path().string()).has_value());
    ASSERT_TRUE(manager.active_context()
                    ->command_sender.try_send(sc::repository_command::FetchFromRemote{sc::FetchArgs{"origin"}})
                    .has_value());
    // Switching away earlier could end the fetch before it reached the network. From here on it is
    // waiting for a server that does not answer.
    ASSERT_TRUE(server.wait_for_connection());
    ASSERT_TRUE(manager.switch_to(b.path().string()).has_value());

    // Back to A, whose old session ends only when its fetch gives up on the server; meanwhile C.
    auto back = std::async(std::launch::async, [&] { return manager.switch_to(a.path().string()); });
    auto to_c = std::async(std::launch::async, [&] { return manager.switch_to(c.path().string()); });
    ASSERT_EQ(to_c.wait_for(test_support::kHangGuard), std::future_status::ready) << "an open waited behind the switch back";
    ASSERT_TRUE(to_c.get().has_value());
    ASSERT_EQ(back.wait_for(test_support::kHangGuard), std::future_status::ready) << "the switch back waited without a limit";
    // The fetch takes the cancel at once, so the old session may have ended in time; if it had
    // not, the switch back is refused with the reason rather than waiting.
    if (const auto returned = back.get(); !returned) {
        EXPECT_THAT(returned.error().display(), testing::HasSubstr("is still ending its operation"));
    }
    ASSERT_NE(manager.active_context(), nullptr);
    // The two switches race and the one back to A may be refused, so either repository can be the
    // active one. B cannot, because C's open succeeded after it.
    EXPECT_THAT(manager.active_context()->path, testing::AnyOf(a.path().string(), c.path().string()));

    auto exit = std::async(std::launch::async, [&] { manager.shutdown_all(); });
    ASSERT_EQ(exit.wait_for(test_support::kHangGuard), std::future_status::ready) << "the exit waited for the silent server";
    exit.get();
    EXPECT_EQ(manager.active_context(), nullptr);
    EXPECT_FALSE(manager.switch_to(b.path().string()).has_value());  // no session starts after the exit
}

TEST(RepositoryManager, EverySpellingOfOneWorkingTreeIsOneSessionAndALinkedWorktreeItsOwn) {
    test_support::TempRepo repo = repo_with_commit("a.txt", "first");
    test_support::TempDir dir{"spellings"};
    const std::string path = repo.path().string();
    fs::create_directories(repo.path() / "sub");
    fs::create_directory_symlink(repo.path(), dir.path() / "link");
    const fs::path linked = dir.path() / "linked";
    // Needs a branch of its own, since git refuses to check out one branch in two working trees.
    repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
    App app;
    ASSERT_TRUE(app.manager->switch_to(path).has_value());
    const auto first = app.manager->active_context();
    start_held_operation(first, *app.gate, create_branch());

    // The spellings differ as text, lead through a subfolder, name the .git folder or go through a
    // symbolic link. Comparing the context itself, not its path, shows that the running session
    // was kept and not replaced by an equal one.
    for (const std::string& spelling : {path + "/.", path + "/", path + "/sub/..", path + "/.git",
                                        (dir.path() / "link").string(), (dir.path() / "link").string() + "/."}) {
        ASSERT_TRUE(app.manager->switch_to(spelling).has_value()) << spelling;
        EXPECT_EQ(app.manager->active_context(), first) << spelling;
    }
    std::size_t sessions = 0;
    app.manager->with_sessions([&](auto& map) { sessions = map.size(); });
    EXPECT_EQ(sessions, 1u);
    EXPECT_EQ(saved_workspace(app, 1).repositories.size(), 1u);
    // The one processor is still busy: a command from any spelling meets it.
    EXPECT_FALSE(first->is_shut_down());

    // A linked worktree has its own HEAD, index and paused operation: a session of its own.
    app.gate->release();
    ASSERT_TRUE(app.manager->switch_to(linked.string()).has_value());
    EXPECT_NE(app.manager->active_context(), first);
    EXPECT_EQ(app.manager->active_path(), fs::canonical(linked).string());
}

TEST(GlobalAppState, ADeletedRepositoryIsShownUnavailableWithTheReasonAndCanBeClosed) {
    auto holder = std::make_unique<test_support::TempRepo>(repo_with_commit("a.txt", "first"));
    const fs::path path = holder->path();
    App app;
    auto state = std::make_shared<sm::GlobalAppState>(sm::GlobalAppState{app.services, app.manager});
    ASSERT_TRUE(app.manager->switch_to(path.string()).has_value());

    PageEvents page;
    auto rx = app.services->take_state_receiver();
    ASSERT_TRUE(rx);
    std::jthread broadcaster =
        sm::start_state_broadcaster(sm::StateBroadcaster(page.sink(), std::move(*rx), sm::make_broadcast_source(state)));
    auto wait_for = [&](std::string_view needle) { return page.wait_for(needle); };
    ASSERT_TRUE(wait_for("\"app_repo_status\":{\"type\":\"Ready\"}"));

    fs::remove_all(path);
    EXPECT_TRUE(wait_for("\"app_repo_status\":{\"type\":\"Unavailable\",\"path\":\"" + path.string() +
                         "\",\"reason\":\"The folder " + path.string() + " no longer exists\"}"));

    // Taken before closing, because afterwards active_context() is null and the closed session
    // could no longer be waited for.
    const auto closed = app.manager->active_context();
    ASSERT_TRUE(app.manager->close_active());
    EXPECT_TRUE(wait_for("\"app_repo_status\":{\"type\":\"None\"}"));
    EXPECT_EQ(app.manager->active_context(), nullptr);
    EXPECT_FALSE(app.manager->close_active());
    // Closing saves no graph cache into the deleted folder: it stays gone.
    closed->shutdown();
    EXPECT_FALSE(fs::exists(path));
    broadcaster.request_stop();
}

// The branch list the page receives, computed again over the one it last had, after the upstream
// changes outside with every tip where it was: it names the upstream git names, so that push and
// fetch go where git would send them.
TEST(RepositoryContext, TheHeldBranchListFollowsAnUpstreamChangedOutside) {
    test_support::TempRepo origin = repo_with_commit("a.txt", "first");
    const test_support::TempDir dir("stravel-clone");
    test_support::git_in(dir.path(), {"clone", "-q", "-o", "one", origin.path().string(), "clone"});
    const test_support::TempRepo clone = test_support::TempRepo::at(dir.path() / "clone");
    clone.git({"remote", "add", "two", origin.path().string()});
    clone.git({"fetch", "-q", "two"});
    clone.git({"branch", "-q", "-u", "two/main", "main"});
    App app;
    auto ctx = sm::RepositoryContext::create(clone.path().string(), app.services);
    // Computes the state again on each call, through the same context, so the second and third
    // calls start from a branch list already held. Gives nullopt when main is not listed or has no
    // upstream.
    auto upstream_of_main = [&]() -> std::optional<std::string> {
        EXPECT_TRUE(ctx->compute_and_cache_repo_state().has_value());
        const auto view = ctx->cached_repo_state->view_model();
        for (const auto& branch : view->available_branches)
            if (branch.id == "refs/heads/main") return branch.upstreamId;
        return std::nullopt;
    };
    EXPECT_EQ(upstream_of_main(), "refs/remotes/two/main");
    // Swaps the names of the two remotes, with "three" as the spare name. main's upstream goes
    // from two to three, stays there while one becomes two, and ends as one. Both remotes are the
    // same repository, so no tip moves and only the names tell the states apart.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"two", "three"}, {"one", "two"}, {"three", "one"}})
        clone.git({"remote", "rename", from, to});
    EXPECT_EQ(clone.git({"for-each-ref", "--format=%(upstream)", "refs/heads/main"}), "refs/remotes/one/main");
    EXPECT_EQ(upstream_of_main(), "refs/remotes/one/main");
    clone.git({"branch", "-q", "-u", "two/main", "main"});
    EXPECT_EQ(upstream_of_main(), "refs/remotes/two/main");
    ctx->shutdown();
}
