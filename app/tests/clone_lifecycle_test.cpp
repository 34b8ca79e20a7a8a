// Clones and repository creation: the steps and their throttle, the ordered hand-over of
// progress, and real clones from a bare repository on disk, over file:// and over
// `git http-backend` with basic auth, with the commands as the page calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/repository_commands.hpp"
#include "app/logging.hpp"
#include "app/state_management/clone_lifecycle.hpp"
#include "app/state_management/global_state.hpp"
#include "auth_logic/credential_store.hpp"
#include "git_logic/remotes/transfer_socket.hpp"
#include "shared_contracts/json_writer.hpp"
#include "test_support/git_http_server.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/stalling_server.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace ts = test_support;
using namespace std::chrono_literals;
using Kind = sm::CloneStep::Kind;

namespace {

git_indexer_progress counts(unsigned total, unsigned received, unsigned indexed, unsigned local,
                            unsigned total_deltas = 0, unsigned indexed_deltas = 0) {
    git_indexer_progress p{};
    p.total_objects = total;
    p.received_objects = received;
    p.indexed_objects = indexed;
    p.local_objects = local;
    p.total_deltas = total_deltas;
    p.indexed_deltas = indexed_deltas;
    return p;
}

// The steps one clone reported, in order, as the report hook sees them.
struct StepLog {
    std::mutex mutex;
    std::vector<sm::CloneStep> steps;
    void attach(sm::RepositoryManager& manager) {
        manager.set_clone_report_hook([this](const std::string&, const sm::CloneStep& step) {
            std::lock_guard lock(mutex);
            steps.push_back(step);
        });
    }
};

// The bar a sequence of steps drives never goes back and ends full.
void expect_monotone_to_full(const std::vector<sm::CloneStep>& steps) {
    ASSERT_FALSE(steps.empty());
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_LE(steps[i - 1].fraction, steps[i].fraction) << steps[i - 1].text << " then " << steps[i].text;
    EXPECT_EQ(steps.back(), (sm::CloneStep{Kind::Completed, "Clone completed", 1.0f}));
}

// A bare upstream with `commits` commits of a few files each, and the work repository it came from.
struct Upstream {
    ts::TempDir root{"upstream"};
    ts::TempRepo work;
    fs::path bare;

    explicit Upstream(int commits = 3) {
        for (int i = 0; i < commits; ++i) {
            for (int f = 0; f < 3; ++f)
                work.write_file("dir" + std::to_string(f) + "/file" + std::to_string(i) + ".txt",
                                std::string(200 + i, static_cast<char>('a' + f)) + "\n");
            work.commit_all("commit " + std::to_string(i));
        }
        bare = root.path() / "r.git";
        ts::git_in(root.path(), {"clone", "-q", "--bare", work.path().string(), bare.string()});
    }
    std::string file_url() const { return "file://" + bare.string(); }
};

struct Backend {
    ts::TempDir dir{"clones"};
    sm::GlobalAppStateHandle state;
    std::optional<sm::StateReceiver> rx;
    app::host::CommandDispatcher dispatcher;

    Backend() {
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        auto [tx, receiver] = sm::make_state_signal_channel();
        auto services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(receiver));
        rx = services->take_state_receiver();  // the broadcaster's place
        state = sm::make_global_app_state(services);
        app::commands::install_repository_commands(dispatcher, state);
    }
    ~Backend() {
        dispatcher.join();
        manager().shutdown_all();
    }
    sm::RepositoryManager& manager() { return *state->repository_manager; }

    // The reply as text: the value's JSON, or "ERR " and the rejection's JSON.
    std::string call(std::string_view name, const boost::json::object& args) {
        std::promise<app::host::CommandReply> reply;
        app::host::CommandCall call;
        call.name = name;
        call.args = args;
        call.respond = [&reply](app::host::CommandReply r) { reply.set_value(std::move(r)); };
        EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
        auto r = reply.get_future().get();
        return (r.ok ? "" : "ERR ") + boost::json::serialize(r.value);
    }
    // The operation id of a started clone ("" and a test failure otherwise).
    std::string clone(const std::string& url, const fs::path& target) {
        const std::string reply = call("clone_repository", {{"url", url}, {"targetPath", target.string()}});
        if (reply.starts_with("ERR ") || reply.size() < 2) {
            ADD_FAILURE() << reply;
            return "";
        }
        return std::string(boost::json::parse(reply).as_string());
    }
    void wait_clone_end(const fs::path& target) {
        ASSERT_TRUE(test_support::eventually([&] { return !manager().is_being_cloned(target.string()); }))
            << "the clone did not end";
    }
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : manager().repository_entries()) out.push_back(sc::to_json(e));
        return out;
    }
    // Whether the clone's token is cancelled, or its entry gone.
    bool cancelled_or_gone(const std::string& operation_id) {
        return manager().with_sessions([&](auto& sessions) {
            for (auto& [key, entry] : sessions)
                if (auto* p = std::get_if<sm::session_entry::Provisioning>(&entry);
                    p && p->operation.operation_id == operation_id)
                    return p->operation.cancellation_token.is_set();
            return true;
        });
    }
    size_t list_updates() {
        size_t n = 0;
        while (auto s = rx->try_recv()) n += std::holds_alternative<sm::state_signal::RepositoryListUpdated>(*s);
        return n;
    }
};

std::string err_generic(std::string_view text) {
    return "ERR {\"Generic\":" + boost::json::serialize(boost::json::string(text)) + "}";
}

std::vector<spdlog::logger*> clone_loggers() {
    return {&app::target_logger(sm::kRepositoryManagerLogTarget), &app::target_logger("auth_logic::auth_service"),
            &app::target_logger("git_stravel::commands_repo_control")};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// "<prefix><a>/<b>" → {a, b}
std::pair<unsigned, unsigned> two_counts(const std::string& text, std::string_view prefix) {
    unsigned a = 0, b = 0;
    const char* p = text.data() + prefix.size();
    auto r = std::from_chars(p, text.data() + text.size(), a);
    std::from_chars(r.ptr + 1, text.data() + text.size(), b);
    return {a, b};
}

}  // namespace

// ---- steps, throttle, hand-over -----------------------------------------------------------------

TEST(CloneSteps, TextAndFractionOfEachTransferReport) {
    struct Case {
        git_indexer_progress progress;
        sm::CloneStep expected;
    };
    const float receive = sm::kCloneReceivedAt - sm::kClonePreparedAt;
    const float resolve = sm::kCloneResolvedAt - sm::kCloneReceivedAt;
    const std::vector<Case> cases = {
        {counts(0, 0, 0, 0), {Kind::Connecting, "Connecting to remote...", 0.0f}},
        {counts(0, 0, 0, 12), {Kind::LocalObjects, "Processing local objects: 12", sm::kClonePreparedAt}},
        {counts(1000, 250, 0, 0), {Kind::Receiving, "Receiving objects: 250/1000", sm::kClonePreparedAt + receive * 0.25f}},
        // Every object in, the deltas not yet counted: resolving starts.
        {counts(1000, 1000, 600, 0), {Kind::Resolving, "Resolving deltas...", sm::kCloneReceivedAt}},
        // Deltas are measured against the delta count, not the object count.
        {counts(1000, 1000, 700, 0, 400, 100), {Kind::Resolving, "Resolving deltas: 100/400", sm::kCloneReceivedAt + resolve * 0.25f}},
        {counts(1000, 1000, 1000, 0, 400, 400), {Kind::Resolving, "Resolving deltas: 400/400", sm::kCloneResolvedAt}},
        // A pack without deltas is resolved once indexed.
        {counts(1000, 1000, 1000, 7), {Kind::Resolving, "Indexing objects: 1000/1000", sm::kCloneResolvedAt}},
        // Received counts past the total still read as complete.
        {counts(10, 12, 3, 0, 7, 0), {Kind::Resolving, "Resolving deltas: 0/7", sm::kCloneReceivedAt}},
    };
    for (const auto& c : cases) EXPECT_EQ(sm::clone_step_for(c.progress), c.expected) << c.expected.text;
}

TEST(CloneSteps, TheRemotesPreparationFromItsSideBandText) {
    struct Case {
        std::string_view text;
        std::optional<sm::CloneStep> expected;
    };
    const std::vector<Case> cases = {
        {"Enumerating objects: 407095, done.\n", sm::CloneStep{Kind::Connecting, "Enumerating objects: 407095, done", 0.0f}},
        {"Counting objects:  50% (5/10)\r", sm::CloneStep{Kind::Connecting, "Counting objects:  50% (5/10)", 0.02f}},
        // A piece with several lines: the last complete one counts.
        {"Counting objects: 100% (10/10), done.\nCompressing objects:   0% (0/8)\rCompressing objects: 100% (8/8)\r",
         sm::CloneStep{Kind::Connecting, "Compressing objects: 100% (8/8)", sm::kClonePreparedAt}},
        {"remote: Counting objects: 10% (1/10)\r", sm::CloneStep{Kind::Connecting, "Counting objects: 10% (1/10)", 0.012f}},
        {"Total 30 (delta 4), reused 0 (delta 0), pack-reused 0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto step = sm::clone_step_for_server_text(c.text);
        ASSERT_EQ(step.has_value(), c.expected.has_value()) << c.text;
        if (!step) continue;
        EXPECT_EQ(step->kind, c.expected->kind);
        EXPECT_EQ(step->text, c.expected->text);
        EXPECT_NEAR(step->fraction, c.expected->fraction, 1e-6) << c.text;
    }
}

TEST(CloneProgressMap, EachStageFillsItsOwnShareAndTheBarEndsFull) {
    // The reports of a clone as libgit2 makes them: the remote's preparation, the pack arriving
    // (non-delta objects indexed as they come), the deltas counted and resolved, the checkout.
    sm::CloneProgressMap map;
    std::vector<sm::CloneStep> steps{map.started()};
    const auto add = [&](std::optional<sm::CloneStep> s) {
        if (s) steps.push_back(*s);
    };
    add(map.server_text("Enumerating objects: 100, done.\n"));
    for (int pct : {0, 40, 100}) add(map.server_text(fmt::format("Counting objects: {:3}% ({}/100)\r", pct, pct)));
    for (int pct : {0, 50, 100}) add(map.server_text(fmt::format("Compressing objects: {:3}% ({}/60)\r", pct, pct * 60 / 100)));
    for (unsigned r = 0; r <= 100; r += 10) add(map.transfer(counts(100, r, r * 6 / 10, 0)));
    for (unsigned d = 0; d <= 40; d += 8) add(map.transfer(counts(100, 100, 60 + d, 0, 40, d)));
    for (std::size_t c = 0; c <= 12; c += 3) add(map.checkout(c, 12));
    add(map.completed());

    expect_monotone_to_full(steps);
    // Each stage stays inside its share, and reaches its end before the next begins.
    const auto last_of = [&](Kind kind) {
        const auto it = std::find_if(steps.rbegin(), steps.rend(), [&](const auto& s) { return s.kind == kind; });
        return it == steps.rend() ? -1.0f : it->fraction;
    };
    EXPECT_FLOAT_EQ(last_of(Kind::Connecting), sm::kClonePreparedAt);
    EXPECT_FLOAT_EQ(last_of(Kind::Receiving), sm::kClonePreparedAt + (sm::kCloneReceivedAt - sm::kClonePreparedAt) * 0.9f);
    EXPECT_FLOAT_EQ(last_of(Kind::Resolving), sm::kCloneResolvedAt);
    EXPECT_FLOAT_EQ(last_of(Kind::CheckingOut), 1.0f);
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& s) { return s.text == "Resolving deltas: 40/40"; }), 1);
    // The "every object in" report (resolving not begun) does not push the bar past the deltas still to come.
    const auto first_delta = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.text == "Resolving deltas: 0/40"; });
    ASSERT_NE(first_delta, steps.end());
    EXPECT_FLOAT_EQ(first_delta->fraction, sm::kCloneReceivedAt);
}

TEST(CloneProgressThrottle, PassesStepChangesWholePercentsAndEveryHundredMilliseconds) {
    sm::CloneProgressThrottle throttle;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    auto step = [](Kind kind, float fraction) { return sm::CloneStep{kind, "", fraction}; };
    struct Report {
        Kind kind;
        float fraction;
        std::chrono::milliseconds at;
        bool passes;
    };
    const std::vector<Report> reports = {
        {Kind::Initializing, 0.0f, 0ms, true},     // the first report
        {Kind::Receiving, 0.001f, 1ms, true},      // another step
        {Kind::Receiving, 0.005f, 2ms, false},     // < 1 %, < 100 ms
        {Kind::Receiving, 0.0109f, 3ms, false},    // 0.99 % from the last passed one
        {Kind::Receiving, 0.0111f, 4ms, true},     // 1 %
        {Kind::Receiving, 0.0112f, 103ms, false},  // 99 ms after the last passed one
        {Kind::Receiving, 0.0113f, 104ms, true},   // 100 ms
        {Kind::Resolving, 0.0113f, 105ms, true},   // another step, same fraction
        {Kind::Resolving, 0.0113f, 106ms, false},
        {Kind::Completed, 1.0f, 107ms, true},
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& r = reports[i];
        EXPECT_EQ(throttle.admit(step(r.kind, r.fraction), t0 + r.at), r.passes) << "report " << i;
    }
}

TEST(CloneProgressSink, StepsArriveInOrderAndTheLastOneAlways) {
    sm::CloneProgressSink sink;
    constexpr int kSteps = 20000;
    std::thread producer([&] {
        for (int i = 1; i <= kSteps; ++i) sink.post(sm::CloneStep{Kind::Receiving, std::to_string(i), 0.0f});
        sink.close();
    });
    std::vector<int> seen;
    while (auto step = sink.next()) seen.push_back(std::stoi(step->text));
    producer.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    EXPECT_EQ(seen.back(), kSteps);
    EXPECT_FALSE(sink.next().has_value());
}

// ---- clones -------------------------------------------------------------------------------------

TEST(Clone, FromABareRepositoryOnDiskIntoMissingFolders) {
    Upstream upstream;
    Backend backend;
    const fs::path target = backend.dir.path() / "a" / "b" / "c";
    // Spelled with a trailing "/.": registered, listed and stored as the folder's real path.
    const std::string id = backend.clone(upstream.bare.string(), target.string() + "/.");
    EXPECT_EQ(id.size(), 21u);
    backend.wait_clone_end(target);

    ts::TempRepo clone = ts::TempRepo::at(target);
    EXPECT_EQ(clone.head(), upstream.work.head());
    EXPECT_EQ(clone.git({"rev-list", "--count", "HEAD"}), "3");
    EXPECT_EQ(clone.status_porcelain(), "");
    EXPECT_EQ(clone.git({"remote", "get-url", "origin"}), upstream.bare.string());
    // Added to the known list (not opened), and written to workspace.json.
    const auto entries = backend.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(contains(entries[0], "\"Known\"") && contains(entries[0], target.string())) << entries[0];
    EXPECT_FALSE(backend.manager().active_path().has_value());
    // The entry is saved in the workspace file's lane once the clone has ended.
    const auto& persistence = *backend.state->services->persistence;
    ASSERT_TRUE(ts::eventually([&] { return !persistence.load_workspace().repositories.empty(); }));
    const auto workspace = persistence.load_workspace();
    ASSERT_EQ(workspace.repositories.size(), 1u);
    EXPECT_EQ(workspace.repositories[0].path, target.string());
}

TEST(Clone, OverFileUrlReportsTheStepsInOrderWithTheirFractions) {
    Upstream upstream(30);
    Backend backend;
    StepLog log;
    log.attach(backend.manager());
    const fs::path target = backend.dir.path() / "clone";
    backend.clone(upstream.file_url(), target);
    backend.wait_clone_end(target);
    EXPECT_EQ(ts::TempRepo::at(target).head(), upstream.work.head());
    EXPECT_GT(backend.list_updates(), 2u);  // registration, progress, the end

    std::lock_guard lock(log.mutex);
    const auto& steps = log.steps;
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps.front(), (sm::CloneStep{Kind::Initializing, "Initializing clone...", 0.0f}));
    expect_monotone_to_full(steps);
    std::set<Kind> kinds;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        const auto& s = steps[i];
        kinds.insert(s.kind);
        EXPECT_LE(static_cast<int>(steps[i - 1].kind), static_cast<int>(s.kind)) << s.text;  // never back
        if (s.kind == Kind::Receiving) {
            auto [r, t] = two_counts(s.text, "Receiving objects: ");
            EXPECT_LT(r, t);
        } else if (s.kind == Kind::CheckingOut) {
            auto [c, t] = two_counts(s.text, "Checking out files: ");
            EXPECT_LE(c, t);
        }
    }
    EXPECT_TRUE(kinds.contains(Kind::Receiving));
    EXPECT_TRUE(kinds.contains(Kind::CheckingOut));
    // The checkout ends with every file of the tree counted.
    const auto last_checkout = std::find_if(steps.rbegin(), steps.rend(), [](const auto& s) { return s.kind == Kind::CheckingOut; });
    EXPECT_EQ(last_checkout->text, "Checking out files: 90/90");
    EXPECT_FLOAT_EQ(last_checkout->fraction, 1.0f);
}

TEST(Clone, CancelledAtTheNthReportRemovesOnlyAFolderItCreated) {
    Upstream upstream(30);
    struct Case {
        int cancel_at;  // 1: "Initializing clone...", before libgit2 runs
        bool folder_exists;
    };
    for (const Case c : {Case{1, false}, Case{3, false}, Case{3, true}, Case{6, true}}) {
        SCOPED_TRACE(::testing::Message() << "cancel at " << c.cancel_at << ", folder existed " << c.folder_exists);
        Backend backend;
        ts::ScopedLogCapture capture(clone_loggers());
        const fs::path target = backend.dir.path() / "target";
        if (c.folder_exists) fs::create_directory(target);
        std::atomic<int> reports{0};
        std::atomic<bool> entry_present_at_cleanup{false};
        capture.sink().set_hook([&](const std::string& line) {
            if (contains(line, "Cleaning up created directory after failed operation"))
                entry_present_at_cleanup = backend.manager().is_being_cloned(target.string());
        });
        backend.manager().set_clone_report_hook([&](const std::string& id, const sm::CloneStep&) {
            if (++reports == c.cancel_at) {
                EXPECT_EQ(backend.call("cancel_lifecycle_operation", {{"operationId", id}}), "null");
                EXPECT_EQ(backend.call("cancel_lifecycle_operation", {{"operationId", id}}), "null");  // again
            }
        });
        backend.clone(upstream.file_url(), target);
        backend.wait_clone_end(target);

        EXPECT_EQ(reports.load(), c.cancel_at);  // nothing reported after the cancellation
        EXPECT_EQ(fs::exists(target), c.folder_exists);
        if (c.folder_exists) {
            EXPECT_TRUE(fs::is_directory(target));
        }
        EXPECT_EQ(capture.count("Clone failed for " + target.string() + ": Clone cancelled by user"), 1u);
        EXPECT_EQ(entry_present_at_cleanup.load(), !c.folder_exists);
        EXPECT_TRUE(backend.entries().empty());
    }
}

TEST(Clone, RefusalsInOrderLeaveNothingBehind) {
    Backend backend;
    ts::TempRepo open_repo;
    open_repo.commit_file("f.txt", "f\n", "one");
    ASSERT_TRUE(backend.manager().switch_to(open_repo.path().string()).has_value());
    backend.list_updates();

    const fs::path base = backend.dir.path();
    std::ofstream(base / "file.txt") << "x";
    fs::create_directory(base / "hidden");
    std::ofstream(base / "hidden" / ".keep") << "";
    struct Case {
        std::string command;
        fs::path target;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        // The open repository's folder, spelled with a trailing separator: refused before any
        // folder check (the folder is not empty either).
        {"clone_repository", open_repo.path().string() + "/", "Operation already in progress for this path"},
        {"clone_repository", base / "file.txt", "Target path exists but is not a directory"},
        {"clone_repository", base / "hidden", "Target directory is not empty. Git cannot clone into a non-empty directory."},
        {"clone_repository", base / "file.txt" / "below", "Failed to create target directory: "},
        // Relative to wherever the process runs: refused, nothing made there.
        {"clone_repository", "relative-clone/target", "Target path must be an absolute path: relative-clone/target"},
        {"create_repository", "relative-create/target", "Target path must be an absolute path: relative-create/target"},
    };
    for (const auto& c : cases) {
        boost::json::object args{{"targetPath", c.target.string()}};
        if (c.command == "clone_repository") args["url"] = "file:///nowhere";
        const std::string reply = backend.call(c.command, args);
        EXPECT_TRUE(reply.starts_with(R"(ERR {"Generic":")" + c.expected_prefix)) << c.target << ": " << reply;
    }
    EXPECT_FALSE(fs::exists("relative-create"));
    fs::remove_all("relative-create");
    EXPECT_EQ(backend.manager().active_path(), open_repo.path().string());
    EXPECT_FALSE(fs::exists("relative-clone"));
    EXPECT_EQ(backend.list_updates(), 0u);
    EXPECT_FALSE(backend.manager().with_sessions([](auto& s) {
        return std::any_of(s.begin(), s.end(),
                           [](auto& e) { return std::holds_alternative<sm::session_entry::Provisioning>(e.second); });
    }));
    EXPECT_EQ(backend.call("cancel_lifecycle_operation", {{"operationId", "no-such-id"}}),
              err_generic("Lifecycle operation 'no-such-id' not found"));
}

// A clone owns its folder until it ends, under every spelling of it and for everything inside it:
// no session opens the half-made repository, no list entry or second repository joins it.
TEST(Clone, ARunningCloneHoldsItsFolderUnderEverySpelling) {
    Upstream upstream;
    Backend backend;
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    // Held at libgit2's first report, when the half-made repository is on disk; let go however
    // the test ends.
    backend.manager().set_clone_report_hook(
        [entered, released = release.get_future().share(), n = 0](const std::string&, const sm::CloneStep&) mutable {
            if (++n != 2) return;
            entered->set_value();
            released.wait();
        });
    bool let_go_done = false;
    auto let_go = [&] {
        if (!std::exchange(let_go_done, true)) release.set_value();
    };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } let_go_at_end{let_go};
    const fs::path target = backend.dir.path() / "held";
    const fs::path link = backend.dir.path() / "link";
    fs::create_directory_symlink(target, link);
    const std::string id = backend.clone(upstream.file_url(), target);
    entered->get_future().wait();
    ASSERT_TRUE(fs::exists(target / ".git"));

    const std::string busy = err_generic("Operation already in progress for this path");
    const std::string cloning = err_generic("Cannot switch to repository that is currently being cloned");
    const std::string inside = (target / "sub").string();
    for (const std::string& spelling : {target.string(), target.string() + "/", target.string() + "//",
                                        target.string() + "/.", (target / ".git").string(), link.string(), inside}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(backend.call("open_repository", {{"path", spelling}}), cloning);
        EXPECT_EQ(backend.call("clone_repository", {{"url", upstream.file_url()}, {"targetPath", spelling}}), busy);
        EXPECT_EQ(backend.call("create_repository", {{"targetPath", spelling}}), busy);
        if (spelling != inside) {
            EXPECT_EQ(backend.call("add_repository_to_list", {{"path", spelling}}), busy);
        }
    }
    EXPECT_FALSE(backend.manager().active_path().has_value());
    const auto listed = backend.manager().repository_entries();
    ASSERT_EQ(listed.size(), 1u);
    const auto* provisioning = std::get_if<sc::repository_entry::Provisioning>(&listed[0]);
    ASSERT_NE(provisioning, nullptr);
    EXPECT_EQ(provisioning->path, target.string());
    EXPECT_EQ(provisioning->operation_id, id);

    let_go();
    backend.wait_clone_end(target);
    ts::TempRepo clone = ts::TempRepo::at(target);
    EXPECT_EQ(clone.head(), upstream.work.head());
    EXPECT_EQ(clone.status_porcelain(), "");
    EXPECT_FALSE(fs::exists(target / "sub"));
    EXPECT_THAT(backend.manager().repository_entries(),
                ::testing::ElementsAre(::testing::VariantWith<sc::repository_entry::Known>(
                    ::testing::Field(&sc::repository_entry::Known::path, target.string()))));

    // And the other way round: a creation holds its folder from its check until the repository
    // is on disk; no clone starts into it meanwhile, under any spelling.
    const fs::path made = backend.dir.path() / "made";
    const fs::path made_link = backend.dir.path() / "made-link";
    fs::create_directory(made);
    fs::create_directory_symlink(made, made_link);
    auto create_entered = std::make_shared<std::promise<std::string>>();
    std::promise<void> create_release;
    backend.manager().set_create_held_hook(
        [create_entered, released = create_release.get_future().share()](const std::string& folder) {
            create_entered->set_value(folder);
            released.wait();
        });
    std::future<sc::Result<void>> created;  // waited for after the creation is let go
    AtEnd let_create_go{[&, done = false]() mutable {
        if (!std::exchange(done, true)) create_release.set_value();
    }};
    created = std::async(std::launch::async, [&] { return backend.manager().create_repository(made_link.string() + "/."); });
    EXPECT_EQ(create_entered->get_future().get(), made.string());
    backend.manager().set_create_held_hook(nullptr);
    for (const std::string& spelling : {made.string(), made.string() + "/", made.string() + "/.", made_link.string(),
                                        (made / "sub").string()}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(backend.call("clone_repository", {{"url", upstream.file_url()}, {"targetPath", spelling}}), busy);
        EXPECT_EQ(backend.call("create_repository", {{"targetPath", spelling}}), busy);
    }
    EXPECT_FALSE(fs::exists(made / "sub"));
    let_create_go.run();
    ASSERT_TRUE(created.get().has_value());
    // Opened and listed under its real path.
    EXPECT_EQ(backend.manager().active_path(), made.string());
    EXPECT_EQ(ts::run_process({"git", "rev-parse", "--show-toplevel"}, ts::git_options(made)).out, made.string() + "\n");
}

TEST(Clone, FailureLogsAndTextsNeverCarryTheUrlsUserInfo) {
    Upstream upstream;
    Backend backend;
    ts::ScopedLogCapture capture(clone_loggers());
    const fs::path target = backend.dir.path() / "bad";
    // Nothing listens there: the clone fails in libgit2.
    backend.clone("http://someone:pa55word-in-url@127.0.0.1:1/r.git", target);
    backend.wait_clone_end(target);
    EXPECT_FALSE(fs::exists(target));
    for (const auto& line : capture.lines()) EXPECT_FALSE(contains(line, "pa55word-in-url")) << line;
    EXPECT_EQ(capture.count("Clone failed for " + target.string() + ": Clone failed: "), 1u);
    EXPECT_GE(capture.count("***@127.0.0.1:1"), 1u);

}

// A clone from a place on this computer where no repository is fails in `git clone`'s words (its
// first "fatal:" line), with no libgit2 error class, and removes the folder it made.
TEST(Clone, FromALocalPlaceWithoutARepositoryFailsInGitsWords) {
    Backend backend;
    const fs::path sources = backend.dir.path() / "sources";
    fs::create_directories(sources / "empty");
    for (const std::string& source : {(sources / "missing").string(), "file://" + (sources / "missing").string(),
                                      (sources / "empty").string(), "file://" + (sources / "empty").string()}) {
        SCOPED_TRACE(source);
        ts::ScopedLogCapture capture(clone_loggers());
        const auto by_git = ts::run_process({"git", "clone", source, "by-git"}, ts::git_options(backend.dir.path()));
        const auto fatal = by_git.err.find("fatal: ");
        ASSERT_NE(fatal, std::string::npos) << by_git.err;
        const std::string git_text = by_git.err.substr(fatal + 7, by_git.err.find('\n', fatal) - fatal - 7);
        const fs::path target = backend.dir.path() / "from-nowhere";
        backend.clone(source, target);
        backend.wait_clone_end(target);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(capture.count("Clone failed for " + target.string() + ": Clone failed: " + git_text), 1u)
            << ::testing::PrintToString(capture.lines());
        for (const auto& line : capture.lines()) EXPECT_FALSE(contains(line, "class=")) << line;
    }
}

TEST(Clone, ShutdownCancelsARunningCloneAndWaitsForItsCleanUp) {
    Upstream upstream(30);
    auto backend = std::make_unique<Backend>();
    ts::ScopedLogCapture capture(clone_loggers());
    std::promise<void> entered;
    std::string operation;
    backend->manager().set_clone_report_hook([&, n = 0](const std::string& id, const sm::CloneStep&) mutable {
        if (++n != 2) return;
        entered.set_value();
        // Held until the exit has cancelled the clone.
        while (!backend->cancelled_or_gone(id)) std::this_thread::sleep_for(1ms);
    });
    const fs::path target = backend->dir.path() / "at-exit";
    backend->clone(upstream.file_url(), target);
    entered.get_future().wait();
    backend->manager().shutdown_all();

    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(capture.count("Clone failed for " + target.string() + ": Clone cancelled by user"), 1u);
    EXPECT_FALSE(backend->manager().is_being_cloned(target.string()));
    backend.reset();
}

// ---- over git http-backend with basic auth --------------------------------------------------------

struct HttpClone : ::testing::Test {
    static constexpr const char* kUser = "tester";
    static constexpr const char* kToken = "s3cret-token";
    Upstream upstream;
    ts::GitHttpServer server{upstream.root.path(), kUser, kToken};
    std::shared_ptr<auth_logic::InMemoryCredentialStore> store = std::make_shared<auth_logic::InMemoryCredentialStore>();
    HttpClone() { auth_logic::set_credential_store(store); }
    ~HttpClone() override { auth_logic::set_credential_store(nullptr); }

    void sign_in(Backend& backend, const std::string& token) {
        ASSERT_TRUE(store->store(auth_logic::credential_user("127.0.0.1", kUser), token).has_value());
        auto settings = backend.state->services->persistence->load_settings();
        settings.authenticated_accounts = {sc::AuthenticatedAccount{"127.0.0.1", kUser}};
        ASSERT_TRUE(backend.state->services->persistence->save_settings(settings).has_value());
    }
};

TEST_F(HttpClone, WithTheSignedInAccountsToken) {
    Backend backend;
    StepLog log;
    log.attach(backend.manager());
    sign_in(backend, kToken);
    const fs::path target = backend.dir.path() / "over-http";
    backend.clone(server.url_for("r.git"), target);
    backend.wait_clone_end(target);
    ts::TempRepo clone = ts::TempRepo::at(target);
    EXPECT_EQ(clone.head(), upstream.work.head());
    EXPECT_EQ(clone.git({"rev-list", "--count", "HEAD"}), "3");
    EXPECT_EQ(backend.entries().size(), 1u);
    // The remote tells its preparation over the side band; the bar moves through it and ends full.
    std::lock_guard lock(log.mutex);
    expect_monotone_to_full(log.steps);
    EXPECT_TRUE(std::any_of(log.steps.begin(), log.steps.end(), [](const auto& s) {
        return s.kind == Kind::Connecting && s.text.starts_with("Counting objects") && s.fraction > 0.0f;
    })) << "no side-band stage reported";
}

TEST_F(HttpClone, WithoutAnAccountOrWithARefusedTokenFailsAndRemovesTheFolder) {
    for (const bool signed_in : {false, true}) {
        Backend backend;
        if (signed_in) sign_in(backend, "wrong-token");
        ts::ScopedLogCapture capture(clone_loggers());
        const fs::path target = backend.dir.path() / "refused";
        backend.clone(server.url_for("r.git"), target);
        backend.wait_clone_end(target);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(backend.entries().empty());
        const std::string expected = signed_in ? "refused the signed-in account's token"
                                               : "No authentication found for this host";
        const auto lines = capture.lines();
        const auto failed = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return contains(l, "Clone failed for " + target.string() + ": Clone failed: ");
        });
        ASSERT_NE(failed, lines.end());
        EXPECT_TRUE(contains(*failed, expected)) << *failed;
        for (const auto& line : capture.lines()) EXPECT_FALSE(contains(line, "wrong-token")) << line;
    }
}

// ---- from a server that stops answering ----------------------------------------------------------

// A clone from a server that accepts and then sends nothing (or only the start of an answer)
// ends with the stall error once the (lowered) limit has passed, and at once when cancelled
// with the limit as shipped. The bounded wait only guards against a hang.
TEST(Clone, FromAServerThatStopsAnsweringEndsByTheStallLimitOrByCancellation) {
    using git_logic::remotes::set_transfer_stall_limit;
    using git_logic::remotes::stalled_transfer_text;
    using git_logic::remotes::transfer_stall_limit;
    struct Case {
        std::string name;
        std::function<ts::StallingServer()> start;
        std::string scheme;
    } cases[] = {
        {"git:// silent", [] { return ts::StallingServer::silent(); }, "git"},
        {"http with part of the headers",
         [] { return ts::StallingServer::sending_only("HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n"); }, "http"},
        {"ssh silent", [] { return ts::StallingServer::silent(); }, "ssh"},
    };
    const auto shipped = transfer_stall_limit();
    const auto run = [](const sm::CloneRequest& request, ts::StallingServer& server, bool cancel) {
        auto result = std::async(std::launch::async, [&] { return sm::clone_repository_blocking(request, [](auto&) {}); });
        if (cancel) {
            EXPECT_TRUE(server.wait_for_connection());
            request.token.set();
        }
        if (result.wait_for(test_support::kHangGuard) != std::future_status::ready) {  // against a hang only
            ADD_FAILURE() << "the clone did not end";
            std::abort();
        }
        return result.get();
    };
    for (const auto& c : cases) {
        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(c.name + (cancel ? ", cancelled" : ", stalled"));
            set_transfer_stall_limit(cancel ? shipped : 1000ms);
            ts::TempDir dir("clone-target");
            ts::StallingServer server = c.start();
            sm::CloneRequest request{c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/r.git",
                                     (dir.path() / "target").string(), {}, {}};
            auto r = run(request, server, cancel);
            set_transfer_stall_limit(shipped);
            ASSERT_FALSE(r);
            const std::string expected = cancel ? std::string(sm::kCloneCancelledText)
                                                : "Clone failed: " + stalled_transfer_text("127.0.0.1", 1000ms);
            EXPECT_EQ(r.error(), sc::BackendError::generic(expected)) << r.error();
        }
    }
}

// ---- create_repository ------------------------------------------------------------------------------

TEST(CreateRepository, InitialisesMissingFoldersAndOpensTheRepository) {
    Backend backend;
    const fs::path target = backend.dir.path() / "new" / "deep" / "repo";
    EXPECT_EQ(backend.call("create_repository", {{"targetPath", target.string()}}), "null");
    EXPECT_EQ(backend.manager().active_path(), target.string());
    const auto r = ts::run_process({"git", "rev-parse", "--is-inside-work-tree", "--git-dir"}, ts::git_options(target));
    EXPECT_EQ(r.out, "true\n.git\n");
    EXPECT_EQ(ts::run_process({"git", "status", "--porcelain"}, ts::git_options(target)).out, "");

    // Created again over an existing repository: its history stays.
    ts::TempRepo repo = ts::TempRepo::at(target);
    const std::string head = repo.commit_file("a.txt", "a\n", "first");
    EXPECT_EQ(backend.call("create_repository", {{"targetPath", target.string()}}), "null");
    EXPECT_EQ(repo.head(), head);

    // A path under a file cannot be initialised.
    std::ofstream(backend.dir.path() / "plain") << "x";
    const std::string reply =
        backend.call("create_repository", {{"targetPath", (backend.dir.path() / "plain" / "r").string()}});
    EXPECT_TRUE(reply.starts_with(R"(ERR {"Generic":"Failed to initialize repository: )")) << reply;
}
