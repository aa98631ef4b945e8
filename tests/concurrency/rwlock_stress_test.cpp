/*
 * Hammers the read-write lock from many threads and counts each breach of exclusion that a thread
 * sees. The first test uses the guards of RwProtected on two numbers that writers raise together;
 * the second drives RwLock through the standard guards, mixing try and blocking calls. In both,
 * the threads live in an inner block whose end joins them, so the checks after it read final
 * values.
 */
#include "core/threads/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace qlm {
namespace {

struct Pair {
    long first = 0;
    long second = 0;
};

TEST(RwLockStress, ReadersNeverSeeAHalfWrittenValue)
{
    constexpr int READERS = 6;
    constexpr int WRITERS = 3;
    constexpr int WRITES_EACH = 1500;
    RwProtected<Pair> value;
    std::atomic<int> writers_left {WRITERS};
    std::atomic<int> torn {0};
    std::atomic<long> reads {0};
    {
        std::vector<std::jthread> threads;
        for (int r = 0; r < READERS; ++r) {
            threads.emplace_back([&] {
                while (writers_left > 0) {
                    auto guard = value.read();
                    if (guard->first != guard->second)
                        ++torn;
                    ++reads;
                }
            });
        }
        for (int w = 0; w < WRITERS; ++w) {
            threads.emplace_back([&] {
                for (int i = 0; i < WRITES_EACH; ++i) {
                    auto guard = value.write();
                    ++guard->first;
                    ++guard->second;
                }
                // Comes after the writer's last guard is gone; once all three have counted down to
                // 0 the readers leave their loop, and without that the join would never end.
                --writers_left;
            });
        }
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(value.read()->first, WRITERS * WRITES_EACH);
    EXPECT_EQ(value.read()->second, WRITERS * WRITES_EACH);
}

TEST(RwLockStress, TryLocksMixedWithBlockingLocksKeepExclusion)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    RwLock lock;
    int writers_inside = 0; // guarded by lock
    std::atomic<int> readers_inside {0};
    std::atomic<int> violations {0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < ROUNDS; ++i) {
                    // Adding t shifts the pattern per thread, so the same round mixes kinds: a sum
                    // of 3 is a read that tries first, 4 a blocking write, 5 a blocking read, 12 a
                    // write that tries first.
                    bool const write = (i + t) % 4 == 0;
                    bool const try_first = (i + t) % 3 == 0;
                    if (write) {
                        std::unique_lock guard(lock, std::defer_lock);
                        // A failed try leaves the guard without the lock, so the blocking call
                        // follows; after a successful try it is skipped, as locking a guard that
                        // already owns its lock throws.
                        if (!try_first || !guard.try_lock())
                            guard.lock();
                        if (++writers_inside != 1 || readers_inside != 0)
                            ++violations;
                        --writers_inside;
                    } else {
                        std::shared_lock guard(lock, std::defer_lock);
                        if (!try_first || !guard.try_lock())
                            guard.lock();
                        ++readers_inside;
                        if (writers_inside != 0)
                            ++violations;
                        --readers_inside;
                    }
                }
            });
        }
    }
    EXPECT_EQ(violations, 0);
}

} // namespace
} // namespace qlm
