#include "server/state/sync_nudge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace qlm::server {
namespace {

using namespace std::chrono_literals;

// Waits until the count reaches at least `wanted` (rounds run on threads of their own).
bool reaches(std::atomic<int> const& count, int wanted)
{
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (count.load() < wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(SyncNudge, OneRoundCarriesTheChangesMadeWhileItWaits)
{
    auto rounds = std::make_shared<std::atomic<int>>(0);
    // The wait only has to outlast the few calls below, also on a loaded machine.
    SyncNudge nudge(1s);
    auto round = [rounds]() -> Result<> {
        ++*rounds;
        return {};
    };
    EXPECT_TRUE(nudge.nudge(round));
    EXPECT_TRUE(nudge.pending());
    EXPECT_FALSE(nudge.nudge(round));
    EXPECT_FALSE(nudge.nudge(round));
    ASSERT_TRUE(reaches(*rounds, 1));
    // The flag is cleared before the round runs.
    EXPECT_FALSE(nudge.pending());

    // A change after the wait asks for a new round; a failing round ends it all the same.
    EXPECT_TRUE(nudge.nudge([rounds]() -> Result<> {
        ++*rounds;
        return fail(Error("no peers"));
    }));
    ASSERT_TRUE(reaches(*rounds, 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rounds->load(), 2);
}

TEST(DelayedSync, EveryStartMakesOneRoundAndNobodyWaitsForIt)
{
    auto rounds = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
        start_delayed_sync(
            [rounds]() -> Result<> {
                ++*rounds;
                return {};
            },
            10ms);
    }
    ASSERT_TRUE(reaches(*rounds, 3));

    auto late = std::make_shared<std::atomic<int>>(0);
    start_delayed_sync(
        [late]() -> Result<> {
            ++*late;
            return {};
        },
        1h);
    EXPECT_EQ(late->load(), 0) << "the caller goes on before the wait is over";
}

} // namespace
} // namespace qlm::server
