/*
 * Checks a sleep that a stop token can cut short: it returns true when it ran its full time and
 * false when it was stopped. The one-hour sleeps run on a std::async thread, so finishing within
 * HANG_LIMIT proves that the stop ended them.
 */
#include "core/threads/stop.hpp"

#include "tests/unit/threads/hang_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

namespace qlm {
namespace {

using namespace std::chrono_literals;

using test_support::HANG_LIMIT;

TEST(SyncStop, SleepEndsEarlyWhenStopIsRequested)
{
    std::stop_source source;
    auto sleeper
        = std::async(std::launch::async, [token = source.get_token()] { return sleep_for(1h, token); });
    // The stop may come before the sleep begins or during it; both must give false.
    source.request_stop();
    ASSERT_EQ(sleeper.wait_for(HANG_LIMIT), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
}

TEST(SyncStop, SleepAfterStopReturnsAtOnce)
{
    std::stop_source source;
    source.request_stop();
    auto sleeper
        = std::async(std::launch::async, [token = source.get_token()] { return sleep_for(1h, token); });
    ASSERT_EQ(sleeper.wait_for(HANG_LIMIT), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
}

TEST(SyncStop, SleepWithoutStopRunsItsCourse)
{
    std::stop_source source;
    EXPECT_TRUE(sleep_for(1ms, source.get_token()));
    EXPECT_TRUE(sleep_for(1ms, std::stop_token {})) << "a token that can never stop";
    // A sleep of no length counts as completed, as no stop was requested.
    EXPECT_TRUE(sleep_for(0ms, source.get_token()));
}

} // namespace
} // namespace qlm
