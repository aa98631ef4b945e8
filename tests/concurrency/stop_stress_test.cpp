/*
 * Checks, 20 times over, that one request_stop ends the loops of 16 threads that each sleep for an
 * hour at a time.
 */
#include "core/threads/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace qlm {
namespace {

using namespace std::chrono_literals;

TEST(StopStress, OneRequestEndsEverySleeper)
{
    constexpr int ROUNDS = 20;
    constexpr int SLEEPERS = 16;
    for (int round = 0; round < ROUNDS; ++round) {
        std::stop_source source;
        std::atomic<int> stopped {0};
        {
            std::vector<std::jthread> sleepers;
            for (int i = 0; i < SLEEPERS; ++i) {
                sleepers.emplace_back([token = source.get_token(), &stopped] {
                    // A background loop: sleep, work, until stopped.
                    while (sleep_for(1h, token)) { }
                    ++stopped;
                });
            }
            // Some threads may not be asleep yet, so the request must also end a sleep begun after
            // it; the block's end joins them all before the count is read.
            source.request_stop();
        }
        EXPECT_EQ(stopped, SLEEPERS);
    }
}

} // namespace
} // namespace qlm
