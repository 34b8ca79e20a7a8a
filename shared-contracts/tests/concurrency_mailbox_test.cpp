/*
 * Drives a Mailbox, which lets one thread wait on queues, one-shots and job handles together. A
 * wait picks one ready source, runs its handler and returns the source's index in order of
 * registration; it returns nothing on a stop, a passed deadline or when no source is left enabled.
 * By default earlier sources win, while random_start varies the choice from a seed. Queues leave
 * the box once closed and drained, but a fired one-shot stays in it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared_contracts/concurrency/mailbox.hpp"

using namespace shared_contracts::concurrency;

TEST(Mailbox, FixedPriorityTakesControlBeforeCommands) {
    auto [ctl_tx, ctl_rx] = bounded_queue<std::string>(10);
    auto [cmd_tx, cmd_rx] = bounded_queue<std::string>(10);
    for (auto s : {"c1", "c2", "c3"}) ASSERT_TRUE(cmd_tx.try_send(s));
    for (auto s : {"k1", "k2"}) ASSERT_TRUE(ctl_tx.try_send(s));
    std::vector<std::string> order;
    Mailbox box;
    // Registration order is the priority, so the control queue has to be added first. The first
    // three waits take k1, k2 and c1; k3 then overtakes c2 and c3, which were queued long before
    // it.
    box.on_queue(ctl_rx, [&](std::string s) { order.push_back(s); })
        .on_queue(cmd_rx, [&](std::string s) { order.push_back(s); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.wait());
    // A control signal arriving between commands still goes first.
    ASSERT_TRUE(ctl_tx.try_send("k3"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.wait());
    EXPECT_EQ(order, (std::vector<std::string>{"k1", "k2", "c1", "k3", "c2", "c3"}));
}

TEST(Mailbox, ClosedQueueIsDisabledOrReportedOnceAfterDraining) {
    {
        auto [a_tx, a_rx] = bounded_queue<int>(4);
        auto [b_tx, b_rx] = bounded_queue<int>(4);
        ASSERT_TRUE(a_tx.try_send(1));
        // This drops the only sender, which closes the queue with one item still buffered.
        a_tx.reset();
        int closed_calls = 0;
        std::vector<int> got;
        Mailbox box;
        box.on_queue(a_rx, [&](int v) { got.push_back(v); }, [&] { ++closed_calls; })
            .on_queue(b_rx, [&](int v) { got.push_back(v); });
        EXPECT_EQ(box.wait(), 0u);  // the buffered item first
        EXPECT_EQ(box.wait(), 0u);  // then the close, once
        ASSERT_TRUE(b_tx.try_send(2));
        // The second source keeps index 1 although the first has been disabled; indices do not
        // shift.
        EXPECT_EQ(box.wait(), 1u);
        EXPECT_EQ(closed_calls, 1);
        EXPECT_EQ(got, (std::vector<int>{1, 2}));
        b_tx.reset();
        EXPECT_EQ(box.wait(), std::nullopt);  // nothing left enabled
    }
    {  // without a close handler the source drops out silently and the wait goes on
        auto [a_tx, a_rx] = bounded_queue<int>(4);
        auto [sig_tx, sig_rx] = one_shot<int>();
        a_tx.reset();
        std::optional<int> fired;
        Mailbox box;
        // The queue is closed and empty before the wait starts, so its handler must not run, and
        // the wait has to go on to the one-shot.
        box.on_queue(a_rx, [&](int) { FAIL(); }).on_one_shot(sig_rx, [&](std::optional<int> v) { fired = v; });
        std::jthread firer([tx = std::move(sig_tx)]() mutable { (void)std::move(tx).send(3); });
        EXPECT_EQ(box.wait(), 1u);
        EXPECT_EQ(fired, 3);
        // The one still counted is the one-shot, which stays enabled after firing.
        EXPECT_EQ(box.enabled_count(), 1u);
    }
}

TEST(Mailbox, OneShotSourceFiresWithValueOrNothingAndStaysReady) {
    auto [tx, rx] = one_shot();
    std::vector<bool> seen;
    Mailbox box;
    box.on_one_shot(rx, [&](std::optional<Unit> v) { seen.push_back(v.has_value()); });
    // Nothing has been sent yet, so poll returns at once instead of waiting.
    EXPECT_EQ(box.poll(), std::nullopt);
    ASSERT_TRUE(std::move(tx).send());
    EXPECT_EQ(box.wait(), 0u);
    // Since a spent one-shot stays ready, a loop that runs until wait returns nothing will not end
    // by itself while one is registered.
    EXPECT_EQ(box.wait(), 0u);  // spent: reported as the sender gone
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(Mailbox, JobSourceEndsTheWaitWhenTheJobFinishes) {
    auto [go_tx, go_rx] = one_shot();
    // The job blocks until the releaser sends, so it cannot finish before the mailbox has been set
    // up.
    auto job = spawn_job([rx = std::move(go_rx)]() mutable {
        (void)rx.recv();
        return std::string("done");
    });
    auto [cmd_tx, cmd_rx] = bounded_queue<int>(2);
    std::optional<std::string> result;
    Mailbox box;
    box.on_queue(cmd_rx, [](int) {}).on_join(job, [&](std::expected<std::string, JoinError> r) { result = r.value(); });
    std::jthread releaser([tx = std::move(go_tx)]() mutable { (void)std::move(tx).send(); });
    EXPECT_EQ(box.wait(), 1u);
    EXPECT_EQ(result, "done");
    EXPECT_TRUE(job.is_finished());
}

TEST(Mailbox, RandomStartIsSeededAndDrawsEachSourceFirst) {
    auto draw = [](std::uint64_t seed) {
        // Each queue gets 1000 items and only 1000 are taken in total, so neither can run dry
        // before the last pick. Every pick is thus a choice between two ready sources.
        auto [a_tx, a_rx] = bounded_queue<int>(2000);
        auto [b_tx, b_rx] = bounded_queue<int>(2000);
        for (int i = 0; i < 1000; ++i) {
            (void)a_tx.try_send(i);
            (void)b_tx.try_send(i);
        }
        std::string picks;
        Mailbox box = Mailbox::random_start(seed);
        box.on_queue(a_rx, [&](int) { picks.push_back('a'); }).on_queue(b_rx, [&](int) { picks.push_back('b'); });
        for (int i = 0; i < 1000; ++i) box.wait();
        return picks;
    };
    const auto first = draw(7);
    EXPECT_EQ(first, draw(7));
    EXPECT_NE(first, draw(8));
    const auto as = std::count(first.begin(), first.end(), 'a');
    // An even draw gives about 500 with a standard deviation near 16, so the bounds lie some six
    // deviations out. The seed is fixed, so the outcome does not vary between runs.
    EXPECT_GT(as, 400);
    EXPECT_LT(as, 600);
}

TEST(Mailbox, StopEndsTheWaitAndLosesNothing) {
    auto [tx, rx] = bounded_queue<int>(2);
    std::stop_source stop;
    Mailbox box;
    box.on_queue(rx, [](int) { FAIL(); });
    // The stop may arrive before the wait or during it; both must end it with nothing.
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(box.wait(stop.get_token()), std::nullopt);
    stopper.join();
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_recv().value(), 5);
}

TEST(Mailbox, WaitUntilGivesUpAtTheDeadline) {
    auto [tx, rx] = bounded_queue<int>(2);
    Mailbox box;
    box.on_queue(rx, [](int) {});
    EXPECT_EQ(box.wait_until(std::chrono::steady_clock::now()), std::nullopt);
    ASSERT_TRUE(tx.try_send(1));
    // A ready item is taken even though the deadline has already passed, so the sources are looked
    // at before giving up.
    EXPECT_EQ(box.wait_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)), 0u);
}

// Several producers feed two queues while one thread waits on both through a mailbox and
// another takes from the second queue directly: every item arrives exactly once and no
// wake-up is missed (the test would hang otherwise).
TEST(Mailbox, NoMessageLostWhenASelectRacesAPlainReceive) {
    constexpr int kItems = 5000;
    auto [a_tx, a_rx] = bounded_queue<int>(4);
    auto [b_tx, b_rx] = bounded_queue<int>(4);
    std::mutex m;
    // A multiset keeps duplicates, so an item delivered twice shows up as a count of 2.
    std::multiset<int> got;
    // Both receiving threads call this, hence the lock.
    auto record = [&](int v) {
        std::lock_guard lock(m);
        got.insert(v);
    };
    std::jthread plain([&] {
        while (auto v = b_rx.recv()) record(*v);
    });
    std::jthread selector([&] {
        Mailbox box = Mailbox::random_start(11);
        box.on_queue(a_rx, record).on_queue(b_rx, record);
        // The handlers do the work; the loop ends when both queues are closed and drained.
        while (box.wait()) {
        }
    });
    {
        // The first producer sends 0 to 4999 and the second 5000 to 9999, so each value has one
        // origin. Both threads are joined at the end of this block.
        std::jthread pa([tx = a_tx] {
            for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(i));
        });
        std::jthread pb([tx = b_tx] {
            for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(kItems + i));
        });
    }
    // These are the last senders. While they live the queues stay open and neither receiving
    // thread would end, so they must go before the joins.
    a_tx.reset();
    b_tx.reset();
    plain.join();
    selector.join();
    ASSERT_EQ(got.size(), std::size_t{2 * kItems});
    for (int i = 0; i < 2 * kItems; ++i) ASSERT_EQ(got.count(i), 1u) << i;
}
