/*
 * Puts BlockingPool under load with many short bodies. One test records how many run at the same
 * moment; the other shuts the pool down while four threads are still spawning and checks that each
 * handle ends in a value or a Cancelled error.
 */
#include "core/threads/blocking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qlm {
namespace {

TEST(BlockingStress, BodiesNeverExceedThePoolsThreads)
{
    constexpr std::size_t MAX_THREADS = 4;
    constexpr int BODIES = 400;
    BlockingPool pool(MAX_THREADS);
    std::atomic<int> running {0};
    std::atomic<int> most {0};
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < BODIES; ++i) {
        handles.push_back(pool.spawn([i, &running, &most] {
            int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads `seen`, so with `now`
            // at 3 the loop ends as soon as another thread has stored 3 or more.
            while (now > seen && !most.compare_exchange_weak(seen, now)) { }
            // Gives other bodies a chance to start while this one still counts as running.
            std::this_thread::yield();
            --running;
            return i * 2;
        }));
    }
    for (int i = 0; i < BODIES; ++i)
        EXPECT_EQ(handles[i].join().value(), i * 2);
    EXPECT_LE(most, static_cast<int>(MAX_THREADS));
    EXPECT_GE(most, 1);
}

TEST(BlockingStress, ShutdownRacingWithSpawnsCancelsOrRunsEachBody)
{
    constexpr int ROUNDS = 20;
    constexpr int SPAWNERS = 4;
    constexpr int BODIES_EACH = 50;
    for (int round = 0; round < ROUNDS; ++round) {
        BlockingPool pool(3);
        std::atomic<int> ran {0};
        std::atomic<int> joined_values {0};
        std::atomic<int> cancelled {0};
        std::atomic<int> other {0};
        {
            std::vector<std::jthread> spawners;
            for (int s = 0; s < SPAWNERS; ++s) {
                spawners.emplace_back([&] {
                    std::vector<JoinHandle<int>> handles;
                    for (int i = 0; i < BODIES_EACH; ++i)
                        handles.push_back(pool.spawn([&ran] { return ++ran; }));
                    for (auto& handle : handles) {
                        auto outcome = handle.join();
                        if (outcome)
                            ++joined_values;
                        else if (outcome.error().is(ErrorKind::Cancelled))
                            ++cancelled;
                        else
                            ++other;
                    }
                });
            }
            std::jthread stopper([&] {
                // Moves the shutdown later each round: round 0 stops at once, round 19 after 95 of
                // the 200 bodies.
                while (ran < round * 5)
                    std::this_thread::yield();
                pool.shutdown();
            });
        }
        // The jthreads joined at the end of the block above, so the counters are final here.
        EXPECT_EQ(other, 0);
        EXPECT_EQ(joined_values + cancelled, SPAWNERS * BODIES_EACH);
        // Equality shows that no cancelled body ran and that no body that ran lost its value.
        EXPECT_EQ(joined_values, ran);
    }
}

} // namespace
} // namespace qlm
