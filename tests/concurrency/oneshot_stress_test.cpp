#include "core/threads/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace qlm {
namespace {

using namespace std::chrono_literals;

TEST(OneshotStress, SendOrDropRacingWithTheWaitIsAlwaysSeenRightly)
{
    constexpr int ROUNDS = 1000;
    for (int round = 0; round < ROUNDS; ++round) {
        auto [tx, rx] = make_oneshot<std::string>();
        bool const sends = round % 2 == 0;
        std::jthread producer([sender = std::move(tx), sends, round]() mutable {
            if (sends)
                // The receiver may be dropped first on purpose; either order is under test.
                (void)sender.send(std::to_string(round));
        });
        // Every third round looks for the value without sleeping first, so that the value is
        // taken on either side of the spin's end.
        auto outcome
            = round % 3 == 0 ? rx.wait_spinning(std::chrono::microseconds(round % 7 * 20)) : rx.wait_for(30s);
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
    constexpr int ROUNDS = 1000;
    auto const value = std::make_shared<int>(1);
    for (int round = 0; round < ROUNDS; ++round) {
        auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
        {
            // The receiver may be dropped first on purpose; either order is under test.
            std::jthread producer([sender = std::move(tx), value]() mutable { (void)sender.send(value); });
            auto gone = std::move(rx);
        }
        // Whichever side won, the value was released with the two ends.
        ASSERT_EQ(value.use_count(), 1) << "round " << round;
    }
}

} // namespace
} // namespace qlm
