/*
 * Checks the one-shot channel, which carries at most one value from a sender to a receiver.
 * Sending spends the sender and receiving spends the receiver, after which both report Closed. A
 * blocked receive ends with the value, with Closed when the sender goes, or with Stopped on a stop
 * request.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shared_contracts/concurrency/one_shot.hpp"

using namespace shared_contracts::concurrency;

TEST(OneShot, NotFiredFiredAndSenderGoneAreTold) {
    {
        auto [tx, rx] = one_shot<int>();
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
        ASSERT_TRUE(std::move(tx).send(5));
        EXPECT_EQ(rx.try_recv().value(), 5);
        // Spent: every later receive reports the sender gone.
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
        EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    }
    {
        auto [tx, rx] = one_shot();
        tx.reset();
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    }
    {  // a used sender cannot fire twice
        auto [tx, rx] = one_shot();
        ASSERT_TRUE(std::move(tx).send());
        // The cast to an rvalue moves nothing by itself, so the sender is still a valid object
        // here; it is send that spent it. The first signal stays receivable.
        EXPECT_EQ(std::move(tx).send().error(), SendError::Closed);
        EXPECT_TRUE(rx.try_recv().has_value());
    }
    {  // receiver gone
        auto [tx, rx] = one_shot();
        rx.reset();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(std::move(tx).send().error(), SendError::Closed);
    }
}

TEST(OneShot, RecvWaitsForTheSignalOrTheSendersEnd) {
    {
        auto [tx, rx] = one_shot<std::string>();
        // The send may run before or after the receive begins, and both orders must deliver the
        // value.
        std::jthread firer([tx = std::move(tx)]() mutable { ASSERT_TRUE(std::move(tx).send("go")); });
        EXPECT_EQ(rx.recv().value(), "go");
    }
    {
        auto [tx, rx] = one_shot();
        std::jthread dropper([tx = std::move(tx)]() mutable { tx.reset(); });
        EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    }
    {
        auto [tx, rx] = one_shot();
        std::stop_source stop;
        // The sender stays alive outside the thread, so only the stop can end this wait, and the
        // error must be Stopped, not Closed.
        std::jthread waiter([&, rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv(stop.get_token()).error(), RecvError::Stopped); });
        stop.request_stop();
        waiter.join();
    }
}
