// The queue of edits of workspace.json while another program holds its lock: the list commands
// and the layout save queued behind the lock fold into one save, so the queue waits for the lock
// once, whatever it holds; a wait that runs out answers everything queued by then with the same
// failure; and the exit saves what is queued with one wait at most.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/commands/commands_ui.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/lock_holder.hpp"
#include "test_support/temp_repo.hpp"

#include "command_backend.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
using testing::HasSubstr;

namespace {

std::string args_with_path(std::string_view path) {
    return boost::json::serialize(boost::json::object{{"path", boost::json::string(path)}});
}

// Keeps the queue's thread in the answer of an edit that has landed, until `open`: whatever is
// queued meanwhile waits for the next save, whose start the test thus chooses.
class QueueGate {
public:
    explicit QueueGate(app::persistence::PersistenceService::WorkspaceEdits& edits) {
        auto entered = std::make_shared<std::promise<void>>();
        auto in = entered->get_future();
        edits.submit([](sc::WorkspaceState&) { return false; },
                     [entered, opened = opened_](const auto&) {
                         entered->set_value();
                         opened.wait();
                     });
        if (in.wait_for(test_support::kHangGuard) != std::future_status::ready)
            ADD_FAILURE() << "the queue did not reach the gate";
    }
    ~QueueGate() { open(); }
    void open() {
        if (!open_) open_promise_.set_value();
        open_ = true;
    }

private:
    std::promise<void> open_promise_;
    std::shared_future<void> opened_ = open_promise_.get_future().share();
    bool open_ = false;
};

struct Fixture {
    app_test::CommandBackend backend{"state-file-edits"};
    std::vector<test_support::TempRepo> repos{4};
    app::persistence::PersistenceService& persistence = *backend.state->services->persistence;

    std::set<std::string> stored() const {
        std::set<std::string> out;
        for (const auto& r : persistence.load_workspace().repositories) out.insert(r.path);
        return out;
    }
    // Adds every repository through the dispatcher; returns once every add is queued as an edit.
    std::vector<std::future<std::string>> queue_adds() {
        std::vector<std::future<std::string>> answers;
        for (const auto& repo : repos)
            answers.push_back(backend.call_async("add_repository_to_list", args_with_path(repo.path().string())));
        EXPECT_TRUE(app_test::await_state_file_lane(backend.dispatcher, app::host::CommandLane::WorkspaceFile));
        return answers;
    }
};

}  // namespace

// Behind a lock another program holds, four adds and a layout save are one save once it lets go,
// every caller answered Success and the file holding all of it.
TEST(StateFileEdits, EditsQueuedBehindAHeldLockLandAsOneSaveWhenItIsLetGo) {
    Fixture fx;
    fx.persistence.set_lock_wait(std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kHangGuard));
    auto& edits = fx.persistence.workspace_edits();
    QueueGate gate(edits);
    const std::size_t before = edits.updates_run();
    test_support::LockHolder holder(fx.backend.app_folder / "workspace.json.lock");
    std::vector<std::future<std::string>> answers;
    test_support::without_waiting_for([&] { holder.stop(); }, [&] {
        answers = fx.queue_adds();
        sc::WorkspaceState layout;
        layout.panel_sizes["left"] = 30;
        std::promise<app::persistence::SaveResult> layout_saved;
        auto layout_answer = layout_saved.get_future();
        app::commands::save_workspace_layout(*fx.backend.state, layout,
                                             [&layout_saved](const auto& r) { layout_saved.set_value(r); });
        gate.open();  // the next save starts: it waits for the lock
        holder.stop();
        EXPECT_TRUE(layout_answer.get().has_value());
    });
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "null");
    EXPECT_EQ(edits.updates_run() - before, 1u) << "each queued edit waited for the lock on its own";
    std::set<std::string> expected;
    for (const auto& repo : fx.repos) expected.insert(repo.path().string());
    EXPECT_EQ(fx.stored(), expected);
    EXPECT_EQ(fx.persistence.load_workspace().panel_sizes.at("left"), 30);
}

// While the program holds on, the one wait runs out and every edit queued by then shares its
// failure at once; the lock let go in the first answer changes none of the others. At exit the
// same: what is queued is answered after one wait, and a later edit is refused at once.
TEST(StateFileEdits, AWaitThatRunsOutAnswersTheWholeQueueAndTheExitWaitsOnce) {
    Fixture fx;
    // A short bound: the test counts the waits, it does not time them.
    fx.persistence.set_lock_wait(std::chrono::milliseconds(100));
    auto& edits = fx.persistence.workspace_edits();
    std::optional<test_support::LockHolder> holder;
    for (const bool at_exit : {false, true}) {
        SCOPED_TRACE(at_exit ? "at exit" : "while running");
        std::vector<std::future<std::string>> answers;
        std::size_t before = 0;
        {
            QueueGate gate(edits);
            before = edits.updates_run();
            holder.emplace(fx.backend.app_folder / "workspace.json.lock");
            answers = fx.queue_adds();
            if (at_exit) {
                auto closed = std::async(std::launch::async, [&] { fx.persistence.close_edit_queues(); });
                gate.open();
                ASSERT_EQ(closed.wait_for(test_support::kHangGuard), std::future_status::ready);
            } else {
                gate.open();
            }
        }
        std::vector<std::string> replies;
        for (auto& answer : answers) {
            replies.push_back(answer.get());
            holder->stop();  // let go once the first is answered: the others were answered with it
        }
        EXPECT_EQ(edits.updates_run() - before, 1u) << "the queue waited for the lock more than once";
        EXPECT_THAT(replies[0], HasSubstr("another program holds its lock"));
        for (const auto& reply : replies) EXPECT_EQ(reply, replies[0]);
        EXPECT_THAT(fx.stored(), testing::IsEmpty());
    }
    // Closed: refused at once, with no wait.
    const std::size_t closed_at = edits.updates_run();
    EXPECT_THAT(fx.backend.call("remove_repository_from_list", args_with_path(fx.repos[0].path().string())),
                HasSubstr("Failed to save workspace.json: the application is shutting down"));
    EXPECT_EQ(edits.updates_run(), closed_at);
}
