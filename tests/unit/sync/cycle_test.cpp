/*
 * Checks the two layers that drive syncing: merging requests that arrive while a round is running,
 * and the endless loop that starts rounds at intervals. Both take their work as callbacks, so no
 * network and no real waiting is needed.
 */
#include "core/sync/sync.hpp"

#include "core/engine/state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qlm::sync {
namespace {

using namespace std::chrono_literals;

TEST(RunRounds, RequestsDuringARoundCostOneMoreRound)
{
    engine::SyncState state;
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    int rounds = 0;
    auto const round = [&]() -> Result<> {
        // Only the first round signals and blocks; a promise set a second time would throw.
        if (++rounds == 1) {
            started.set_value();
            released.wait();
            return fail("first round failed");
        }
        return fail("second round failed");
    };
    auto starter = std::async(std::launch::async, [&] { return run_rounds(state, round); });
    // Without this wait a call below could become the first round itself and block on `release`,
    // which only this thread sets.
    started.get_future().wait();
    // These calls return success at once, and the three together cost one further round. The
    // starter runs it and returns its result, so the first round's error is gone.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(run_rounds(state, round));
    release.set_value();
    auto const result = starter.get();
    EXPECT_EQ(rounds, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "second round failed");

    // Idle again: the next call runs its own round.
    EXPECT_FALSE(run_rounds(state, round));
    EXPECT_EQ(rounds, 3);
}

TEST(SyncLoop, PausesAtLeastTenSecondsReadingTheIntervalEachPass)
{
    std::vector<std::chrono::seconds> waits;
    std::vector<std::uint64_t> const intervals {0, 10, 11, 5, 30};
    std::size_t pass = 0;
    int addresses = 0;
    int cycles = 0;
    sync_loop(LoopSteps {
        .wait = [&](std::chrono::seconds pause) { waits.push_back(pause); },
        .record_addresses = [&] { ++addresses; },
        .retired = [&] { return pass == intervals.size(); },
        .interval_secs = [&] { return intervals[pass++]; },
        .run_cycle =
            [&]() -> Result<> {
            ++cycles;
            return fail("a failed round never ends the loop");
        },
    });
    // The 1 s and 5 s pauses come before any interval is read. After them each interval is raised
    // to at least 10 s: 0, 10, 11, 5, 30 become 10, 10, 11, 10, 30.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds> {1s, 5s, 10s, 10s, 11s, 10s, 30s}));
    EXPECT_EQ(addresses, 1);
    EXPECT_EQ(cycles, 5);
}

} // namespace
} // namespace qlm::sync
