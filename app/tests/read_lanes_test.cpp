// Diffs beside the other reads: however many diffs are asked and however long they take, history
// pages, commits, file lists, cached avatars and opening a repository answer, and the exit ends
// without waiting for them. The diffs are held on a latch just before they are computed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "app/commands/repository_commands.hpp"
#include "app/persistence/blake3.hpp"
#include "app/state_management/global_state.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

#include "command_backend.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace cmd = app::commands;
namespace ts = test_support;

namespace {

// Holds every diff on its thread until released; counts the diffs that reached it.
class DiffLatch {
public:
    DiffLatch() {
        cmd::set_diff_job_hook([this] {
            std::unique_lock lock(mutex_);
            ++reached_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        });
    }
    ~DiffLatch() {
        release();
        // The held diffs end on their own threads (they may have been abandoned); they use this
        // latch and the repository until then.
        EXPECT_TRUE(ts::eventually([] { return cmd::ReadJobPool::running_jobs() == 0; }));
        cmd::set_diff_job_hook(nullptr);
    }
    bool wait_reached(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ts::kHangGuard, [&] { return reached_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reached_ = 0;
    bool released_ = false;
};

// Replies of calls sent without waiting, by call.
class Replies {
public:
    app::host::Responder responder() {
        std::lock_guard lock(mutex_);
        const std::size_t slot = texts_.size();
        texts_.emplace_back();
        return [this, slot](app::host::CommandReply r) {
            std::lock_guard lock(mutex_);
            texts_[slot].push_back((r.ok ? "" : "ERR ") + boost::json::serialize(r.value));
            changed_.notify_all();
        };
    }
    std::size_t answered() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(texts_, [](const auto& t) { return !t.empty(); }));
    }
    bool wait_all_answered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ts::kHangGuard,
                                 [&] { return std::ranges::all_of(texts_, [](const auto& t) { return !t.empty(); }); });
    }
    std::vector<std::vector<std::string>> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> texts_;
};

struct Backend : app_test::CommandBackend {
    Backend() : CommandBackend("read-lanes") {}

    void send(std::string name, boost::json::object args, Replies& replies) {
        app::host::CommandCall call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.respond = replies.responder();
        ASSERT_TRUE(dispatcher.dispatch(std::move(call)));
    }
    // The reply, or "(no answer)" when none comes within the hang guard.
    std::string call_guarded(std::string name, std::string args) {
        auto reply = std::async(std::launch::async, [this, name, args] { return call(name, args); });
        if (reply.wait_for(ts::kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << name << " got no answer while diffs were running";
            std::terminate();  // the call's thread waits on this frame
        }
        return reply.get();
    }
};

constexpr int kDiffs = 8;  // more than the threads of any lane

struct Fixture {
    ts::TempRepo repo;
    ts::TempRepo other;
    std::string head;
    Fixture() {
        head = repo.commit_file("held.txt", "one\n", "one");
        repo.write_file("held.txt", "one\ntwo\n");
        other.commit_file("b.txt", "b\n", "other");
    }
    boost::json::object diff_args() const { return {{"headOid", head}, {"filePath", "held.txt"}}; }
};

}  // namespace

TEST(ReadLanes, CheapReadsAndCachedAvatarsAnswerWhileDiffsAreHeld) {
    Fixture f;
    DiffLatch latch;
    Replies diffs;
    Backend b;
    // A cached avatar for the author of the commit.
    const std::string url = "http://127.0.0.1:9/avatar";
    ASSERT_TRUE(b.state->services->persistence
                    ->save_author_profiles({sc::AuthorProfile{"github", "author", std::nullopt, {"a@example.com"}, url}})
                    .has_value());
    b.state->services->reload_author_cache();
    const fs::path cached =
        b.state->services->persistence->avatars_dir() / (app::persistence::blake3_hex(url) + "_64x64.png");
    std::ofstream(cached, std::ios::binary) << "png";
    ASSERT_EQ(b.call("open_repository", boost::json::serialize(boost::json::object{{"path", f.repo.path().string()}})),
              "null");

    for (int i = 0; i < kDiffs; ++i) b.send("get_workspace_diff", f.diff_args(), diffs);
    ASSERT_TRUE(latch.wait_reached(1));

    const std::string page = b.call_guarded(
        "get_commit_history_page", R"({"startCommitOid":")" + f.head + R"(","pageSize":5})");
    EXPECT_THAT(page, testing::HasSubstr(f.head));
    EXPECT_THAT(b.call_guarded("get_commit_details", R"({"ids":[")" + f.head + R"("]})"), testing::HasSubstr(f.head));
    EXPECT_THAT(b.call_guarded("get_file_list_for_range", R"({"startOid":null,"endOid":")" + f.head +
                                                               R"(","detectRenames":false})"),
                testing::HasSubstr("held.txt"));
    EXPECT_EQ(b.call_guarded("get_avatar_data", R"({"authorEmail":"a@example.com","authorName":"author"})"),
              boost::json::serialize(boost::json::string(cached.string())));
    EXPECT_EQ(b.call_guarded("open_repository",
                             boost::json::serialize(boost::json::object{{"path", f.other.path().string()}})),
              "null");
    EXPECT_EQ(diffs.answered(), 0u) << "the diffs were not held while the other reads answered";

    // Released, each diff answers once: those that had started with the first repository's diff
    // (the others read the repository open now).
    latch.release();
    ASSERT_TRUE(diffs.wait_all_answered());
    int texts_seen = 0;
    for (const auto& texts : diffs.texts()) {
        ASSERT_EQ(texts.size(), 1u);
        texts_seen += texts[0].find("Text") != std::string::npos;
    }
    EXPECT_GE(texts_seen, 1);
}

TEST(ReadLanes, ExitEndsWhileDiffsRunAndAnswersTheQueuedOnesWithoutRunningThem) {
    Fixture f;
    DiffLatch latch;
    Replies diffs;
    Backend b;
    ASSERT_EQ(b.call("open_repository", boost::json::serialize(boost::json::object{{"path", f.repo.path().string()}})),
              "null");
    for (int i = 0; i < kDiffs; ++i) b.send("get_workspace_diff", f.diff_args(), diffs);
    ASSERT_TRUE(latch.wait_reached(1));

    auto joined = std::async(std::launch::async, [&] { b.dispatcher.join(); });
    ASSERT_EQ(joined.wait_for(ts::kHangGuard), std::future_status::ready) << "the exit waited for the held diffs";
    // Every diff is answered once, as abandoned or as never run.
    ASSERT_TRUE(diffs.wait_all_answered());
    for (const auto& texts : diffs.texts()) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_THAT(texts[0], testing::AnyOf(testing::HasSubstr(std::string(cmd::kReadAbandonedText)),
                                             testing::HasSubstr(std::string(app::host::kDroppedAtExitText))))
            << texts[0];
    }
}
