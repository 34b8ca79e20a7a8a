// Closing the read pool: an idle thread has ended, its thread-exit work included, when the close
// returns (a thread alive at the process's end keeps what libgit2 holds for it past libgit2's
// shutdown, which leaks its error state); a thread still in a job is left to end after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands/read_job_pool.hpp"
#include "test_support/hang_guard.hpp"

namespace cmd = app::commands;
namespace sc = shared_contracts;
namespace ts = test_support;

namespace {

// What a pool thread does when it ends: waits for the gate (at most a few seconds), then says it
// ended. A close that returns before the thread ended sees `ended` false.
struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> ended{0};

    void open_gate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

ThreadEnd* thread_end = nullptr;

struct OnThreadExit {
    bool armed = false;
    ~OnThreadExit() {
        if (!armed) return;
        std::unique_lock lock(thread_end->mutex);
        thread_end->changed.wait_for(lock, std::chrono::seconds(2), [] { return thread_end->open; });
        thread_end->ended.fetch_add(1);
    }
};

thread_local OnThreadExit exit_mark;

}  // namespace

TEST(ReadJobPool, ClosingJoinsAnIdleThread) {
    ThreadEnd end;
    thread_end = &end;
    {
        cmd::ReadJobPool pool(1);
        ASSERT_EQ(pool.run<int>([] { exit_mark.armed = true; return sc::Result<int>(1); }, "job").value(), 1);
        ASSERT_TRUE(ts::eventually([] { return cmd::ReadJobPool::running_jobs() == 0; }));
    }
    EXPECT_EQ(end.ended.load(), 1) << "the close returned before its idle thread had ended";
    thread_end = nullptr;
}

TEST(ReadJobPool, ClosingLeavesAThreadInAJobToEndAfterIt) {
    ThreadEnd end;
    thread_end = &end;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::future<sc::Result<int>> busy;
    {
        cmd::ReadJobPool pool(1);
        busy = std::async(std::launch::async, [&pool, &started, released] {
            return pool.run<int>([&started, released] {
                exit_mark.armed = true;
                started.set_value();
                released.wait();
                return sc::Result<int>(2);
            }, "job");
        });
        ASSERT_EQ(started.get_future().wait_for(ts::kHangGuard), std::future_status::ready);
    }
    // The close did not wait for the job; the job then ends, answers and its thread ends.
    EXPECT_EQ(end.ended.load(), 0);
    end.open_gate();
    release.set_value();
    ASSERT_EQ(busy.wait_for(ts::kHangGuard), std::future_status::ready);
    EXPECT_EQ(busy.get().value(), 2);
    EXPECT_TRUE(ts::eventually([&] { return end.ended.load() == 1; }));
    thread_end = nullptr;
}
