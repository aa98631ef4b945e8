/*
 * Drives both ends of a bounded channel through filling, draining, closing and dropping. Where one
 * end has to block, it runs on a std::async thread while the test thread acts on the other end and
 * then waits for the future within HANG_LIMIT. The two sides end differently: after the senders
 * end, queued values can still be received, while a receiver that ends drops what was queued and
 * makes sends fail as Closed. Timeout is the answer for a channel that is open but empty.
 */
#include "core/threads/channel.hpp"

#include "tests/unit/threads/hang_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace qlm {
namespace {

using namespace std::chrono_literals;

using test_support::HANG_LIMIT;

// recv() waits without a limit and gives nothing once the channel has ended and is empty. The
// sending side must therefore have ended before this is called, or the loop never returns.
std::vector<int> drain(ChannelReceiver<int>& receiver)
{
    std::vector<int> values;
    while (auto value = receiver.recv())
        values.push_back(*value);
    return values;
}

TEST(SyncChannel, ValuesArriveInOrderAndTrySendStopsAtCapacity)
{
    auto [tx, rx] = make_channel<int>(3);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(tx.try_send(i).value(), true) << i;
    // Values 1 to 3 fill the channel, so the 4 is turned away with false. That is a plain value
    // and not an error, which keeps "full" apart from "closed", where try_send fails.
    EXPECT_EQ(tx.try_send(4).value(), false) << "full";

    EXPECT_EQ(rx.recv(), 1);
    // Taking the 1 leaves 2 and 3 queued, so the 5 gets the third slot and the drain below yields
    // 2, 3, 5.
    EXPECT_EQ(tx.try_send(5).value(), true) << "a slot freed";
    tx.close();
    EXPECT_EQ(drain(rx), (std::vector<int> {2, 3, 5}));
}

TEST(SyncChannel, ZeroCapacityStillPassesValues)
{
    // A capacity of 0 acts as one slot: the 7 is accepted with no receiver waiting, and the 8
    // finds the channel full.
    auto [tx, rx] = make_channel<int>(0);
    EXPECT_EQ(tx.try_send(7).value(), true);
    EXPECT_EQ(tx.try_send(8).value(), false);
    EXPECT_EQ(rx.recv(), 7);
}

TEST(SyncChannel, SenderSideEndingLetsTheReceiverDrainFirst)
{
    struct Case {
        char const* name;
        std::function<void(ChannelSender<int>&, ChannelSender<int>&)> end;
    };
    Case const cases[] = {
        {"close on one copy", [](auto& first, auto&) { first.close(); }},
        {"every copy dropped",
            [](auto& first, auto& second) {
                // Both senders move into locals that die when the lambda returns, so no sender
                // remains although tx and copy are still in scope.
                auto gone = std::move(first);
                auto also_gone = std::move(second);
            }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(4);
        auto copy = tx;
        ASSERT_TRUE(tx.send(1));
        ASSERT_TRUE(copy.send(2));
        c.end(tx, copy);
        EXPECT_EQ(drain(rx), (std::vector<int> {1, 2}));
        EXPECT_FALSE(rx.recv()) << "stays ended";
        // An ended channel answers Closed even to a timed wait.
        auto late = rx.recv_for(1s);
        ASSERT_FALSE(late);
        EXPECT_TRUE(late.error().is(ErrorKind::Closed));
    }
}

TEST(SyncChannel, OneCopyDroppedKeepsTheChannelOpen)
{
    auto [tx, rx] = make_channel<int>(2);
    {
        // The copy dies at the closing brace while tx lives on, so the 1 ms wait below has to run
        // out as Timeout.
        auto copy = tx;
    }
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(rx.recv_for(HANG_LIMIT).value(), 1);
    auto nothing = rx.recv_for(1ms);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().is(ErrorKind::Timeout)) << "open, only empty";
}

TEST(SyncChannel, SendAfterCloseFailsAsClosed)
{
    auto [tx, rx] = make_channel<int>(2);
    auto copy = tx;
    // Closing through one copy closes the channel for tx as well.
    copy.close();
    auto sent = tx.send(1);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(ErrorKind::Closed));
    auto tried = tx.try_send(1);
    ASSERT_FALSE(tried);
    EXPECT_TRUE(tried.error().is(ErrorKind::Closed));
    EXPECT_FALSE(rx.recv());
}

TEST(SyncChannel, ReceiverGoingAwayFailsSendsAndFreesABlockedSender)
{
    struct Case {
        char const* name;
        std::function<void(ChannelReceiver<int>&)> leave;
    };
    Case const cases[] = {
        {"receiver closed", [](auto& rx) { rx.close(); }},
        {"receiver dropped", [](auto& rx) { auto gone = std::move(rx); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(1);
        ASSERT_TRUE(tx.send(1));
        // The channel is full: this send waits until the receiver leaves.
        auto blocked = std::async(std::launch::async, [sender = tx] { return sender.send(2); });
        // The other thread may not have reached send() yet. Both orders pass: a waiting send is
        // woken, and one that starts later finds the receiver gone, each with Closed.
        c.leave(rx);
        ASSERT_EQ(blocked.wait_for(HANG_LIMIT), std::future_status::ready);
        auto outcome = blocked.get();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().is(ErrorKind::Closed));

        auto later = tx.send(3);
        ASSERT_FALSE(later);
        EXPECT_TRUE(later.error().is(ErrorKind::Closed));
        EXPECT_TRUE(tx.try_send(3).error().is(ErrorKind::Closed));
    }
}

TEST(SyncChannel, ClosedReceiverDropsWhatWasQueued)
{
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(2);
    auto value = std::make_shared<int>(5);
    ASSERT_TRUE(tx.send(value));
    rx.close();
    // The queued copy had raised the count to 2. As tx is still alive, the release must come from
    // close() and not from the destruction of the channel.
    EXPECT_EQ(value.use_count(), 1) << "the queued copy is released while the sender lives";
    EXPECT_FALSE(rx.recv());
}

TEST(SyncChannel, BlockingSendWaitsForRoom)
{
    // There is room for 1 value and 5 are to pass, so the producer depends on the receiver making
    // room. unique_ptr also shows that values need not be copyable.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    auto producer = std::async(std::launch::async, [sender = std::move(tx)] {
        for (int i = 0; i < 5; ++i) {
            if (!sender.send(std::make_unique<int>(i)))
                return false;
        }
        return true;
    });
    for (int i = 0; i < 5; ++i) {
        auto value = rx.recv_for(HANG_LIMIT);
        ASSERT_TRUE(value) << value.error().full_text();
        EXPECT_EQ(**value, i);
    }
    ASSERT_EQ(producer.wait_for(HANG_LIMIT), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    // recv() has no time limit, so it comes only after the producer is known to have finished.
    EXPECT_FALSE(rx.recv()) << "the producer's sender is gone";
}

TEST(SyncChannel, WaitingReceiverWakesWhenTheLastSenderGoes)
{
    auto [tx, rx] = make_channel<int>(1);
    // The thread uses rx by reference. The future is declared after rx, and a std::async future
    // waits in its destructor, so the thread is over before rx goes away.
    auto waiting = std::async(std::launch::async, [&receiver = rx] { return receiver.recv(); });
    {
        auto gone = std::move(tx);
    }
    ASSERT_EQ(waiting.wait_for(HANG_LIMIT), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

TEST(SyncChannel, BatchTakesEverythingQueuedInOrder)
{
    auto [tx, rx] = make_channel<int>(8);
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.recv_batch(), (std::vector<int> {1, 2, 3, 4, 5}));
    ASSERT_TRUE(tx.send(6));
    EXPECT_EQ(rx.recv(), 6) << "one by one still works after a batch";
    ASSERT_TRUE(tx.send(7));
    ASSERT_TRUE(tx.send(8));
    EXPECT_EQ(rx.recv_batch(), (std::vector<int> {7, 8}));
    // tx still lives, so an empty queue gives Timeout; a value left over from the batch would be
    // returned instead.
    EXPECT_TRUE(rx.recv_for(0ms).error().is(ErrorKind::Timeout)) << "the batch left nothing behind";
}

TEST(SyncChannel, BatchWaitsForTheFirstValueOrTheEnd)
{
    struct Case {
        char const* name;
        std::function<void(ChannelSender<int>&)> act;
        std::vector<int> batch;
    };
    Case const cases[] = {
        {"a value sent", [](auto& tx) { ASSERT_TRUE(tx.send(9)); }, {9}},
        {"closed", [](auto& tx) { tx.close(); }, {}},
        {"the last sender dropped", [](auto& tx) { auto gone = std::move(tx); }, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(4);
        // The batch may be asked for before or after act() runs, with the same result. An empty
        // batch can stand for the end because an open, empty channel makes recv_batch() wait.
        auto waiting = std::async(std::launch::async, [&receiver = rx] { return receiver.recv_batch(); });
        c.act(tx);
        ASSERT_EQ(waiting.wait_for(HANG_LIMIT), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.batch);
    }
}

TEST(SyncChannel, BatchAfterTheSendersEndedDrainsWhatWasSent)
{
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    ASSERT_TRUE(tx.send(3));
    tx.close();
    EXPECT_EQ(rx.recv_batch(), (std::vector<int> {1, 2, 3}));
    EXPECT_TRUE(rx.recv_batch().empty()) << "ended";
    EXPECT_TRUE(rx.recv_batch().empty()) << "stays ended";
}

TEST(SyncChannel, BatchOfAGoneReceiverIsEmpty)
{
    auto [tx, rx] = make_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    auto moved = std::move(rx);
    // The moved-from receiver returns an empty batch instead of waiting, though the 1 is still
    // queued behind `moved`.
    EXPECT_TRUE(rx.recv_batch().empty()); // NOLINT(bugprone-use-after-move)
    moved.close();
    EXPECT_TRUE(moved.recv_batch().empty()) << "what was queued went with the close";
}

TEST(SyncChannel, MovedFromEndsAreClosed)
{
    auto [tx, rx] = make_channel<int>(1);
    auto tx2 = std::move(tx);
    auto rx2 = std::move(rx);
    // The moved-from ends fail without closing the channel itself: tx2 and rx2 still pass a value
    // afterwards.
    EXPECT_TRUE(tx.send(1).error().is(ErrorKind::Closed)); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(rx.recv()); // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(tx2.send(1));
    EXPECT_EQ(rx2.recv(), 1);
}

} // namespace
} // namespace qlm
