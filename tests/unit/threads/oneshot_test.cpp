/*
 * Checks a channel that carries a single value from one sender to one receiver. Each test makes a
 * pair, then sends, drops or waits, often with the sender moved onto a std::async thread. The
 * failures are told apart by kind: Timeout while the sender is alive and silent, Closed once the
 * other end is gone or the one value has been used up.
 */
#include "core/threads/oneshot.hpp"

#include "tests/unit/threads/hang_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace qlm {
namespace {

using namespace std::chrono_literals;

using test_support::HANG_LIMIT;

TEST(SyncOneshot, ValueSentBeforeOrDuringTheWaitArrives)
{
    {
        auto [tx, rx] = make_oneshot<std::unique_ptr<std::string>>();
        ASSERT_TRUE(tx.send(std::make_unique<std::string>("early")));
        auto value = rx.wait();
        ASSERT_TRUE(value);
        EXPECT_EQ(**value, "early");
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        auto producer = std::async(
            std::launch::async, [sender = std::move(tx)]() mutable { return sender.send("late"); });
        // The send may happen before or during this wait, and both orders must give the value.
        EXPECT_EQ(rx.wait_for(HANG_LIMIT).value(), "late");
        EXPECT_TRUE(producer.get());
    }
}

// Looking for the value without sleeping first: taken whether it came before, during or after the
// spin, and a sender gone without sending is told as when waiting.
TEST(SyncOneshot, ASpinningWaitTakesTheValueOnEitherSideOfTheSpin)
{
    {
        auto [tx, rx] = make_oneshot<std::string>();
        ASSERT_TRUE(tx.send("early"));
        EXPECT_EQ(rx.wait_spinning(HANG_LIMIT).value(), "early");
    }
    // With HANG_LIMIT the value is expected during the spin; with 0 the spin is over at once and
    // the value comes from the wait after it. Both are converted to one duration type because the
    // braced list needs it.
    for (auto const spin :
        {std::chrono::steady_clock::duration(HANG_LIMIT), std::chrono::steady_clock::duration(0)}) {
        auto [tx, rx] = make_oneshot<std::string>();
        auto producer = std::async(
            std::launch::async, [sender = std::move(tx)]() mutable { return sender.send("late"); });
        EXPECT_EQ(rx.wait_spinning(spin).value(), "late");
        EXPECT_TRUE(producer.get());
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        // Moving the sender into a local ends it, with nothing sent, when the lambda returns. The
        // lambda is mutable because a const capture could not be moved from.
        auto dropping = std::async(
            std::launch::async, [sender = std::move(tx)]() mutable { auto gone = std::move(sender); });
        auto dropped = rx.wait_spinning(HANG_LIMIT);
        ASSERT_FALSE(dropped);
        EXPECT_TRUE(dropped.error().is(ErrorKind::Closed));
        dropping.get();
    }
}

TEST(SyncOneshot, TimeoutIsToldApartFromADroppedSender)
{
    auto [tx, rx] = make_oneshot<int>();
    // tx is alive and silent here, so this wait can end only by time.
    auto timed_out = rx.wait_for(1ms);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is(ErrorKind::Timeout));

    // A timed-out wait leaves the receiver usable.
    auto waiting = std::async(std::launch::async, [&receiver = rx] { return receiver.wait(); });
    {
        auto gone = std::move(tx);
    }
    ASSERT_EQ(waiting.wait_for(HANG_LIMIT), std::future_status::ready);
    auto dropped = waiting.get();
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().is(ErrorKind::Closed));
    EXPECT_EQ(dropped.error().message(), "the sender went away without sending");

    auto again = rx.wait_for(1ms);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::Closed)) << "a gone sender is not a timeout";
}

TEST(SyncOneshot, ValueAfterATimeoutStillArrives)
{
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(rx.wait_for(1ms).error().is(ErrorKind::Timeout));
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(rx.wait_for(HANG_LIMIT).value(), 3);
}

TEST(SyncOneshot, EachEndWorksOnce)
{
    auto [tx, rx] = make_oneshot<int>();
    ASSERT_TRUE(tx.send(1));
    // The first value is still unread. The second send is refused and does not replace it, as the
    // 1 received below shows.
    auto second_send = tx.send(2);
    ASSERT_FALSE(second_send);
    EXPECT_TRUE(second_send.error().is(ErrorKind::Closed));

    EXPECT_EQ(rx.wait().value(), 1);
    // The value has been taken, so a second wait fails instead of blocking for ever.
    auto second_wait = rx.wait();
    ASSERT_FALSE(second_wait);
    EXPECT_TRUE(second_wait.error().is(ErrorKind::Closed));
}

TEST(SyncOneshot, SendToAGoneReceiverFailsAndDropsTheValue)
{
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    {
        auto gone = std::move(rx);
    }
    auto value = std::make_shared<int>(1);
    auto sent = tx.send(value);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(ErrorKind::Closed));
    // A count of 1 shows that the copy handed to send() was released on failure and not kept in
    // the channel.
    EXPECT_EQ(value.use_count(), 1);
}

} // namespace
} // namespace qlm
