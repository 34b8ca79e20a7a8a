/*
 * Checks the bounded queue between any number of copied senders and one receiver. The try calls
 * return at once and tell a full or empty queue from a closed one, while send and recv wait for
 * room or an item and also end on a stop request. The queue closes when the last sender goes, when
 * the receiver closes it or when the receiver is dropped; items already buffered survive the first
 * two but not the third.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "shared_contracts/concurrency/bounded_queue.hpp"

using namespace shared_contracts::concurrency;

TEST(BoundedQueue, TrySendTellsFullFromClosedWithTheirTexts) {
    auto [tx, rx] = bounded_queue<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::Full);
    EXPECT_EQ(to_string(full.error()), "no available capacity");

    // The queue is still full at this point, yet the next send must report Closed: waiting for
    // room would be pointless without a receiver.
    rx.reset();
    auto closed = tx.try_send(4);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), TrySendError::Closed);
    EXPECT_EQ(to_string(closed.error()), "channel closed");
    EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, TryRecvTellsEmptyFromClosedAndDrainsAfterLastSenderGoes) {
    auto [tx, rx] = bounded_queue<std::string>(4);
    auto second = tx;  // two senders: the queue closes only when both are gone
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(second.try_send("b"));
    tx.reset();
    // One sender is left, so the queue still accepts items.
    ASSERT_TRUE(second.try_send("c"));
    second.reset();
    // Buffered items outlive the senders, in order; then Closed for good.
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "c");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(BoundedQueue, CloseRefusesSendsButKeepsBufferedItems) {
    auto [tx, rx] = bounded_queue<int>(3);
    ASSERT_TRUE(tx.try_send(7));
    ASSERT_TRUE(tx.try_send(8));
    rx.close();
    EXPECT_EQ(tx.try_send(9).error(), TrySendError::Closed);
    // Two of three slots are used, so the refusal comes from the close and not from lack of room.
    // The blocking send returns at once as well.
    EXPECT_EQ(tx.send(9).error(), SendError::Closed);
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().value(), 8);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(BoundedQueue, SendWaitsForRoomAndEndsOnStopOrWhenTheReceiverGoes) {
    {  // room made by a receive
        auto [tx, rx] = bounded_queue<int>(1);
        ASSERT_TRUE(tx.try_send(1));
        std::atomic<bool> sent{false};
        // The init-capture gives the thread its own sender. The queue holds one item and is full,
        // so this send can finish only after the first receive below.
        std::jthread sender([&, tx = tx] {
            EXPECT_TRUE(tx.send(2));
            sent = true;
        });
        EXPECT_EQ(rx.recv().value(), 1);
        EXPECT_EQ(rx.recv().value(), 2);
        sender.join();
        EXPECT_TRUE(sent);
    }
    {  // stopped while waiting: the item is not queued
        auto [tx, rx] = bounded_queue<int>(1);
        ASSERT_TRUE(tx.try_send(1));
        std::stop_source stop;
        // With the single slot taken and nobody receiving, only the stop can end this send.
        std::jthread sender([&, tx = tx] { EXPECT_EQ(tx.send(2, stop.get_token()).error(), SendError::Stopped); });
        stop.request_stop();
        sender.join();
        EXPECT_EQ(rx.try_recv().value(), 1);
        // Empty rather than Closed, because the outer sender still exists; it also shows that the
        // 2 was never queued.
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    }
    {  // receiver dropped while a sender waits
        auto [tx, rx] = bounded_queue<int>(1);
        ASSERT_TRUE(tx.try_send(1));
        // The send reports Closed whether the receiver goes before it starts or while it waits.
        std::jthread sender([&, tx = tx] { EXPECT_EQ(tx.send(2).error(), SendError::Closed); });
        rx.reset();
        sender.join();
    }
}

TEST(BoundedQueue, RecvEndsOnStop) {
    auto [tx, rx] = bounded_queue<int>(1);
    std::stop_source stop;
    // The sender stays alive in the test, so the receive cannot end with Closed.
    std::jthread receiver([&, rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv(stop.get_token()).error(), RecvError::Stopped); });
    stop.request_stop();
    receiver.join();
}

TEST(BoundedQueue, NoItemLostOrDuplicatedWhenProducersAndTakersRace) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    // Room for 3 items against 8000 sent makes the threads meet a full or an empty queue often.
    auto [tx, rx] = bounded_queue<int>(3);
    // Two takers race on the same receiver: one blocks in recv, one spins on try_recv.
    std::mutex seen_mutex;
    std::vector<int> seen;
    auto record = [&](int v) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(v);
    };
    std::jthread blocking([&] {
        while (auto v = rx.recv()) record(*v);
    });
    std::jthread polling([&] {
        for (;;) {
            // Empty only means nothing is there yet, so the loop tries again; Closed comes once
            // the senders are gone and the buffer is drained, and is the one way out.
            auto v = rx.try_recv();
            if (v) record(*v);
            else if (v.error() == TryRecvError::Closed) break;
            else std::this_thread::yield();
        }
    });
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([p, tx = tx] {
                for (int i = 0; i < kPerProducer; ++i) {
                    // Each producer has its own range of values: producer 3 at step 1999 sends
                    // 7999, the largest. All 8000 values differ, so a duplicate shrinks the set
                    // compared at the end.
                    const int v = p * kPerProducer + i;
                    // Even steps block in send and odd steps retry try_send, so both ways of
                    // sending race in the same run.
                    if (i % 2 == 0) {
                        ASSERT_TRUE(tx.send(v));
                    } else {
                        while (!tx.try_send(v)) std::this_thread::yield();
                    }
                }
            });
        }
    }
    // The producers were joined when their vector went out of scope, so this is the last sender.
    // Without dropping it both takers would run forever and the joins would hang.
    tx.reset();
    blocking.join();
    polling.join();
    ASSERT_EQ(seen.size(), std::size_t{kProducers * kPerProducer});
    std::set<int> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size());
}

TEST(BoundedQueue, DroppingTheReceiverReleasesBufferedItems) {
    auto token = std::make_shared<int>(1);
    auto [tx, rx] = bounded_queue<std::shared_ptr<int>>(2);
    ASSERT_TRUE(tx.try_send(token));
    // One reference is held here and one by the queued copy.
    EXPECT_EQ(token.use_count(), 2);
    // The sender is still alive, so the count falling to 1 shows that buffered items are destroyed
    // with the receiver and do not wait for the senders to go.
    rx.reset();
    EXPECT_EQ(token.use_count(), 1);
}
