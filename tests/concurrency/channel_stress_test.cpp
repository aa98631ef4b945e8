/*
 * Runs channels with small buffers under many threads, so that senders often have to wait. The
 * tests cover the three ways a channel ends: the last sender goes, the receiver goes, or close()
 * is called. In each the threads are joined before the counters are compared.
 */
#include "core/threads/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qlm {
namespace {

struct Item {
    int producer;
    int sequence;
};

// Every value the consumer takes, one by one or a batch at a time, until the channel ends.
template <typename Each>
void consume(ChannelReceiver<Item>& receiver, bool batches, Each each)
{
    // The end shows differently in the two modes: recv gives no item, recv_batch gives an empty
    // batch.
    if (!batches) {
        while (auto item = receiver.recv())
            each(*item);
        return;
    }
    for (auto batch = receiver.recv_batch(); !batch.empty(); batch = receiver.recv_batch())
        for (auto const& item : batch)
            each(item);
}

TEST(ChannelStress, ManyProducersAndConsumersPassEveryValueOnce)
{
    constexpr int PRODUCERS = 8;
    constexpr int CONSUMERS = 4;
    constexpr int PER_PRODUCER = 5000;
    struct Case {
        char const* name;
        bool batches;
    };
    for (auto const& c : {Case {"one by one", false}, Case {"in batches", true}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<Item>(16);

        std::atomic<std::int64_t> received_sum {0};
        std::atomic<int> received_count {0};
        std::atomic<int> out_of_order {0};
        std::vector<std::jthread> consumers;
        for (int consumer = 0; consumer < CONSUMERS; ++consumer) {
            // All consumers share the one receiver, so each value goes to whichever takes it
            // first.
            consumers.emplace_back(
                [&receiver = rx, &received_sum, &received_count, &out_of_order, batches = c.batches] {
                    // One consumer sees each producer's values in the order they were sent.
                    std::vector<int> last(PRODUCERS, -1);
                    consume(receiver, batches, [&](Item const& item) {
                        // One consumer may see gaps, as others take values too, but never a step
                        // back. An equal number would be a duplicate, and the start at -1 lets
                        // sequence 0 pass.
                        if (item.sequence <= last[item.producer])
                            ++out_of_order;
                        last[item.producer] = item.sequence;
                        received_sum += item.sequence;
                        ++received_count;
                    });
                });
        }
        {
            std::vector<std::jthread> producers;
            for (int p = 0; p < PRODUCERS; ++p) {
                // Each producer holds its own copy of the sender, so the channel stays open until
                // the last of them is done.
                producers.emplace_back([sender = tx, p] {
                    for (int i = 0; i < PER_PRODUCER; ++i)
                        ASSERT_TRUE(sender.send(Item {p, i}));
                });
            }
            // The producers' copies end the channel as they finish; ours must go too.
            auto ours = std::move(tx);
        }
        // Joins the consumers, which leave their loops once the senders are gone and the buffer is
        // drained.
        consumers.clear();

        EXPECT_EQ(received_count, PRODUCERS * PER_PRODUCER);
        // Each producer sends 0 to 4999, which adds up to 12,497,500; eight of them make
        // 99,980,000. The sum catches a lost value hidden by a duplicate, which the count alone
        // would miss.
        EXPECT_EQ(received_sum, std::int64_t {PRODUCERS} * PER_PRODUCER * (PER_PRODUCER - 1) / 2);
        EXPECT_EQ(out_of_order, 0);
    }
}

TEST(ChannelStress, ReceiverLeavingFreesEveryBlockedProducer)
{
    constexpr int ROUNDS = 50;
    constexpr int PRODUCERS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        auto [tx, rx] = make_channel<int>(2);
        std::atomic<int> sent {0};
        std::vector<std::jthread> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            producers.emplace_back([sender = tx, &sent] {
                while (sender.send(1))
                    ++sent;
            });
        }
        // Taking `round` values first makes the receiver leave at a different point each time.
        for (int i = 0; i < round; ++i)
            ASSERT_TRUE(rx.recv());
        {
            // Moving the receiver into this block destroys it at the closing brace. With room for
            // two values and six producers, some are likely to be blocked in send then, and each
            // must wake with a failure.
            auto gone = std::move(rx);
        }
        producers.clear(); // joins: every producer saw the channel closed
        // Every value received was counted by its sender; values accepted but never taken can only
        // raise the number.
        EXPECT_GE(sent, round);
    }
}

TEST(ChannelStress, CloseRacingWithSendsLosesNothingAccepted)
{
    constexpr int ROUNDS = 50;
    constexpr int PRODUCERS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        // `tx` lives to the end of the round, so only close() can end this channel.
        auto [tx, rx] = make_channel<int>(8);
        std::atomic<int> accepted {0};
        std::atomic<int> tried {0};
        std::vector<std::jthread> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            producers.emplace_back([sender = tx, &accepted, &tried] {
                for (int i = 0;; ++i) {
                    // Counted before the attempt, so that the closer's threshold is reached even
                    // when sends are blocked or the buffer is full.
                    ++tried;
                    if (i % 2 == 0) {
                        if (!sender.send(i))
                            return;
                        ++accepted;
                    } else {
                        // Two results are told apart: an empty one means closed and ends the
                        // producer, while false inside means the value was not queued and is not
                        // counted.
                        auto queued = sender.try_send(i);
                        if (!queued)
                            return;
                        accepted += *queued ? 1 : 0;
                    }
                }
            });
        }
        std::jthread closer([sender = tx, &tried, round] {
            // Round 0 closes at once, round 49 after 490 tries.
            while (tried < round * 10)
                std::this_thread::yield();
            sender.close();
        });
        int received = 0;
        // Goes on after the close until the values already accepted are drained.
        while (rx.recv())
            ++received;
        // A producer adds to `accepted` only after its send returns, so the count is complete only
        // once all are joined.
        producers.clear();
        EXPECT_EQ(received, accepted.load()) << "round " << round;
    }
}

} // namespace
} // namespace qlm
