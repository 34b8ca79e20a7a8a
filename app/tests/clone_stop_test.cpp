// A clone stopped in each of its phases, and the sources and URLs a clone refuses. A clone held in
// a phase (the clone's phase hook) and cancelled there by the page's command leaves its target as
// it was before: gone when the clone made it, empty when it was there and empty. A local path
// whose objects folder is, or holds, a link is refused as `git clone` refuses it, and nothing of
// a local source is ever hard-linked into the clone; a URL holding a NUL is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "app/commands/repository_commands.hpp"
#include "app/logging.hpp"
#include "app/state_management/clone_lifecycle.hpp"
#include "app/state_management/global_state.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sm = app::state_management;
namespace ts = test_support;
using git_logic::operations::ClonePhase;

namespace {

// A bare upstream of a few commits of a few files each.
struct Upstream {
    ts::TempDir root{"upstream"};
    ts::TempRepo work;
    fs::path bare;

    // With `top_files`, the last commit also holds that many files at the top (enough for the
    // clone to look their names up on threads of its own while it checks and plans).
    explicit Upstream(int top_files = 0) {
        for (int i = 0; i < 3; ++i) {
            for (int f = 0; f < 4; ++f) work.write_file("d" + std::to_string(f) + "/f" + std::to_string(i), std::string(300, 'a' + f));
            if (i == 2)
                for (int t = 0; t < top_files; ++t) work.write_file("t" + std::to_string(t), "top\n");
            work.commit_all("commit " + std::to_string(i));
        }
        bare = root.path() / "r.git";
        ts::git_in(root.path(), {"clone", "-q", "--bare", work.path().string(), bare.string()});
    }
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
        rx = services->take_state_receiver();
        state = sm::make_global_app_state(services);
        app::commands::install_repository_commands(dispatcher, state);
    }
    ~Backend() {
        dispatcher.join();
        manager().shutdown_all();
    }
    sm::RepositoryManager& manager() { return *state->repository_manager; }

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
    void wait_clone_end(const fs::path& target) {
        ASSERT_TRUE(ts::eventually([&] { return !manager().is_being_cloned(target.string()); })) << "the clone did not end";
    }
};

// The phase hook for as long as this lives.
struct ScopedPhaseHook {
    explicit ScopedPhaseHook(std::function<void(ClonePhase, const git_logic::operations::CancellationFlag&)> hook) {
        git_logic::operations::clone_test_hooks().at_phase = std::move(hook);
    }
    ~ScopedPhaseHook() { git_logic::operations::clone_test_hooks().at_phase = nullptr; }
};

// The text of a Generic failure.
std::string text_of(const shared_contracts::BackendError& error) {
    const auto* generic = error.get_if<shared_contracts::BackendError::Generic>();
    return generic != nullptr ? generic->text : error.display();
}

// The inodes of every file below `folder`.
std::set<ino_t> inodes_below(const fs::path& folder) {
    std::set<ino_t> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert(st.st_ino);
    }
    return out;
}

const char* phase_name(ClonePhase phase) {
    switch (phase) {
        case ClonePhase::Fetching: return "fetching";
        case ClonePhase::Fetched: return "fetched";
        case ClonePhase::Connectivity: return "connectivity";
        case ClonePhase::CheckingOut: return "checkout";
    }
    return "?";
}

}  // namespace

// The page's Cancel in each phase, into a folder the clone makes and into one that was there and
// empty: the clone ends cancelled, and the target is as before (gone, or empty). Also where the
// top names are being looked up ahead (a tree of 5,000 top files) when the cancel comes.
TEST(CloneStop, ACancelInEachPhaseLeavesTheTargetAsItWas) {
    const Upstream small;
    const Upstream wide(5000);
    for (const Upstream* upstream_of : {&small, &wide}) {
        const Upstream& upstream = *upstream_of;
        for (const ClonePhase phase : {ClonePhase::Fetching, ClonePhase::Fetched, ClonePhase::Connectivity,
                                       ClonePhase::CheckingOut}) {
            for (const bool folder_exists : {false, true}) {
                SCOPED_TRACE(::testing::Message() << phase_name(phase) << ", folder existed " << folder_exists
                                                  << (upstream_of == &wide ? ", wide tree" : ""));
                Backend backend;
                ts::ScopedLogCapture capture({&app::target_logger(sm::kRepositoryManagerLogTarget)});
                const fs::path target = backend.dir.path() / "target";
                if (folder_exists) fs::create_directory(target);
                std::promise<std::string> id_known;
                auto id = id_known.get_future().share();
                std::once_flag told;
                backend.manager().set_clone_report_hook([&](const std::string& operation_id, const sm::CloneStep&) {
                    std::call_once(told, [&] { id_known.set_value(operation_id); });
                });
                std::atomic<int> held{0};
                const ScopedPhaseHook hook([&](ClonePhase reached, const git_logic::operations::CancellationFlag& token) {
                    if (reached != phase) return;
                    ++held;
                    EXPECT_EQ(backend.call("cancel_lifecycle_operation", {{"operationId", id.get()}}), "null");
                    EXPECT_TRUE(token.is_set());
                });
                const std::string reply =
                    backend.call("clone_repository", {{"url", upstream.bare.string()}, {"targetPath", target.string()}});
                ASSERT_FALSE(reply.starts_with("ERR ")) << reply;
                backend.wait_clone_end(target);

                EXPECT_EQ(held.load(), 1);
                EXPECT_EQ(capture.count("Clone failed for " + target.string() + ": Clone cancelled by user"), 1u);
                EXPECT_EQ(fs::exists(target), folder_exists);
                EXPECT_EQ(ts::paths_below(target), std::vector<std::string>{});
                EXPECT_TRUE(backend.manager().repository_entries().empty());
            }
        }
    }
}

// git refuses a local path whose objects folder is a link, or holds one, and makes nothing; so do
// we, in git's words. Over file:// both clone it, and read objects only.
TEST(CloneStop, ALocalSourceWithALinkedObjectsFolderIsRefusedAsGitRefusesIt) {
    struct Case {
        const char* name;
        std::string linked;  // below .git: what is moved out and linked back
        bool file_url;
    };
    const std::vector<Case> cases{
        {"the objects folder linked, a plain path", "objects", false},
        {"a folder inside objects linked, a plain path", "objects/info", false},
        {"the objects folder linked, file://", "objects", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("linked-objects");
        ts::TempRepo source;
        source.commit_file("a.txt", "a\n", "one");
        source.git({"repack", "-q", "-a", "-d"});
        source.commit_file("b.txt", "b\n", "two");  // one loose object at least
        const fs::path git_dir = source.path() / ".git";
        const fs::path moved = root.path() / "elsewhere";
        fs::rename(git_dir / c.linked, moved);
        fs::create_directory_symlink(moved, git_dir / c.linked);
        const std::string url = c.file_url ? "file://" + source.path().string() : source.path().string();

        const fs::path theirs = root.path() / "theirs";
        fs::create_directory(theirs);
        const auto git = ts::run_process({"git", "clone", "-q", url, theirs.string()}, ts::git_options(root.path()));
        const fs::path ours = root.path() / "ours";
        fs::create_directory(ours);
        sm::CloneRequest request{url, ours.string(), {}, {}};
        auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});

        ASSERT_EQ(cloned.has_value(), git.exit_code == 0) << (cloned ? "" : cloned.error().display()) << git.err;
        if (!cloned) {
            std::string said = git.err.substr(git.err.find("fatal: ") + 7);
            while (!said.empty() && said.back() == '\n') said.pop_back();
            EXPECT_EQ(text_of(cloned.error()), "Clone failed: " + said);
            EXPECT_EQ(ts::paths_below(ours), std::vector<std::string>{});
            EXPECT_EQ(ts::paths_below(theirs), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(ts::TempRepo::at(ours).head(), source.head());
        const auto source_files = inodes_below(moved);
        for (const ino_t inode : inodes_below(ours / ".git" / "objects"))
            EXPECT_FALSE(source_files.contains(inode)) << "a file of the source is hard-linked into the clone";
    }
}

// A clone from a plain local path goes through our own transport, not libgit2's local clone (which
// links every file of the objects folder it finds): a source of loose objects is read and written
// into a pack of the clone's own, and no file of the source is hard-linked. Only a whole pack whose
// every entry matches its index is linked (CloneLocalPacks).
TEST(CloneStop, ALocalPathCloneOfLooseObjectsLinksNothingOfTheSource) {
    Upstream upstream;
    ts::TempDir root("plain-path");
    const fs::path ours = root.path() / "ours";
    sm::CloneRequest request{upstream.bare.string(), ours.string(), {}, {}};
    auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});
    ASSERT_TRUE(cloned) << cloned.error().display();
    EXPECT_EQ(ts::TempRepo::at(ours).head(), upstream.work.head());
    EXPECT_EQ(ts::TempRepo::at(ours).status_porcelain(), "");
    const auto source_files = inodes_below(upstream.bare / "objects");
    for (const ino_t inode : inodes_below(ours / ".git" / "objects"))
        EXPECT_FALSE(source_files.contains(inode)) << "a file of the source is hard-linked into the clone";
}

// A URL with a NUL would be cut there and clone another place: refused by the command, by the
// manager and by the clone itself, before any folder is made.
TEST(CloneStop, AUrlHoldingANulIsRefusedBeforeAnythingIsMade) {
    using namespace std::string_literals;
    Upstream upstream;
    Backend backend;
    const fs::path target = backend.dir.path() / "target";
    const std::string url = upstream.bare.string() + "\0/../../etc"s;
    const std::string reply =
        backend.call("clone_repository", {{"url", boost::json::string(url)}, {"targetPath", target.string()}});
    EXPECT_EQ(reply, R"(ERR {"Generic":"Invalid URL: the URL contains a NUL byte"})");
    auto direct = backend.manager().clone_repository(url, target.string());
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(text_of(direct.error()), "Invalid URL: the URL contains a NUL byte");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(backend.manager().repository_entries().empty());

    fs::create_directory(target);
    sm::CloneRequest request{url, target.string(), {}, {}};
    auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(text_of(cloned.error()), "Invalid URL: the URL contains a NUL byte");
    EXPECT_EQ(ts::paths_below(target), std::vector<std::string>{});
}
