#include "core/base/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qlm {
namespace {

using namespace std::chrono_literals;

TEST(OneshotStress, SendOrDropRacingWithTheWaitIsAlwaysSeenRightly)
{
    constexpr int ROUNDS = 2000;
    for (int round = 0; round < ROUNDS; ++round) {
        auto [tx, rx] = make_oneshot<std::string>();
        bool const sends = round % 2 == 0;
        std::jthread producer([sender = std::move(tx), sends, round]() mutable {
            if (sends)
                (void)sender.send(std::to_string(round));
        });
        auto outcome = rx.wait_for(30s);
        if (sends) {
            ASSERT_TRUE(outcome) << outcome.error().full_text();
            EXPECT_EQ(*outcome, std::to_string(round));
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().is(ErrorKind::Closed));
        }
    }
}

TEST(OneshotStress, ReceiverDroppedWhileTheSenderSends)
{
    constexpr int ROUNDS = 2000;
    int delivered = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto [tx, rx] = make_oneshot<int>();
        bool sent = false;
        {
            std::jthread producer(
                [sender = std::move(tx), &sent]() mutable { sent = sender.send(1).has_value(); });
            auto gone = std::move(rx);
        }
        delivered += sent ? 1 : 0;
    }
    // Either outcome is fine; the point is that neither side hangs or races.
    EXPECT_LE(delivered, ROUNDS);
}

} // namespace
} // namespace qlm
