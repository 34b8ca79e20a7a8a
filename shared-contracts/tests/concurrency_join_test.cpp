/*
 * Runs jobs through spawn_job and JobFrame and checks how their outcome reaches the caller. A
 * job's return value or thrown exception is held for its handle, and join hands it over as an
 * expected whose error names the task id. JobFrame does the same in one call and puts its own text
 * in front of the failure.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "shared_contracts/concurrency/bounded_queue.hpp"
#include "shared_contracts/concurrency/job_frame.hpp"

using namespace shared_contracts::concurrency;

// The failure text quotes the job's message as a debug string.
TEST(JoinError, QuotesTheMessageLikeADebugString) {
    struct Case {
        std::string message, quoted;
    };
    for (const auto& c : std::vector<Case>{{"boom", "\"boom\""},
                                           {"", "\"\""},
                                           {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                           {"a\\b", "\"a\\\\b\""},
                                           {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
                                           {"\x1b[0m", "\"\\u{1b}[0m\""},
                                           {"caf\xc3\xa9 'q'", "\"caf\xc3\xa9 'q'\""}}) {
        EXPECT_EQ((JoinError{3, JoinError::Kind::Panicked, c.message}.to_string()),
                  "task 3 panicked with message " + c.quoted)
            << c.message;
    }
}

TEST(JoinHandle, DeliversTheValueOrTheJobsFailureText) {
    auto ok = spawn_job([] { return 42; });
    EXPECT_EQ(ok.join().value(), 42);

    struct Case {
        std::function<int()> job;
        std::string suffix;  // after "task <id> "
    };
    // Messages are taken from std::exception, std::string and C strings; another thrown type, like
    // the int 7, leaves none. The lambdas name int as return type because a body that only throws
    // would deduce void, which std::function<int()> does not accept.
    std::vector<Case> cases{
        {[]() -> int { throw std::runtime_error("boom"); }, "panicked with message \"boom\""},
        {[]() -> int { throw std::string("with \"quotes\""); }, "panicked with message \"with \\\"quotes\\\"\""},
        {[]() -> int { throw "plain"; }, "panicked with message \"plain\""},
        {[]() -> int { throw 7; }, "panicked"},
    };
    for (const auto& c : cases) {
        auto job = spawn_job(c.job);
        const auto id = job.id();
        auto r = job.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().task_id, id);
        EXPECT_EQ(r.error().to_string(), "task " + std::to_string(id) + " " + c.suffix);
    }
    EXPECT_EQ((JoinError{9, JoinError::Kind::Cancelled, {}}.to_string()), "task 9 was cancelled");
}

TEST(JoinHandle, IdsAreDistinctAndTheResultIsTakenOnce) {
    auto a = spawn_job([] { return 1; });
    auto b = spawn_job([] { return 2; });
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.join().value(), 1);
    // The outer layer says the job is over, the inner one holds an error because join already took
    // the value.
    auto again = a.try_join();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(b.join().value(), 2);
}

TEST(JoinHandle, CapturesAreReleasedBeforeTheResultIsDelivered) {
    auto [tx, rx] = bounded_queue<int>(4);
    // The job owns the only sender. If its captures outlived the delivery of the result, the last
    // receive could report Empty instead of Closed.
    auto job = spawn_job([tx = std::move(tx)] {
        (void)tx.try_send(1);
        return 0;
    });
    ASSERT_TRUE(job.join());
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(JoinHandle, DroppingARunningJobAsksItToStopAndWaits) {
    std::atomic<bool> finished{false};
    {
        // The loop ends only on a stop request, so finished being true right after the scope shows
        // that dropping the handle both asked for the stop and waited for the job.
        auto job = spawn_job([&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            finished = true;
            return 0;
        });
    }
    EXPECT_TRUE(finished);
}

TEST(JobFrame, TurnsAnExceptionIntoTheCallersText) {
    JobFrame frame("Prepare task panicked");
    EXPECT_EQ(frame.run([] { return std::string("plan"); }).value(), "plan");
    auto failed = frame.run([]() -> int { throw std::logic_error("bad state"); });
    ASSERT_FALSE(failed);
    // The task id is not known here, so the pattern accepts any digits.
    EXPECT_TRUE(std::regex_match(failed.error(),
                                 std::regex(R"(Prepare task panicked: task [0-9]+ panicked with message "bad state")")))
        << failed.error();
    // A job whose own result is an expected keeps it intact.
    auto nested = frame.run([]() -> std::expected<int, std::string> { return std::unexpected("op error"); });
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->error(), "op error");
}
