/*
 * Checks a reader-writer lock through the standard guards and through a wrapper that holds the
 * value it protects. The single-threaded tests use the try functions to see who is let in. The
 * threaded ones check that a waiting writer is served before later readers and is not starved by
 * readers that keep coming.
 */
#include "core/threads/rwlock.hpp"

#include "tests/unit/threads/hang_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlm {
namespace {

using namespace std::chrono_literals;

using test_support::HANG_LIMIT;

// Spins until the condition holds, failing the test instead of hanging.
template <typename Condition>
bool eventually(Condition condition)
{
    // The condition is asked before the clock is read, so it is tried at least once and a true
    // result counts even past the deadline.
    auto const deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SyncRwLock, ReadersShareAndAWriterIsAlone)
{
    RwLock lock;
    std::shared_lock first(lock);
    ASSERT_TRUE(lock.try_lock_shared()) << "a second reader joins";
    EXPECT_FALSE(lock.try_lock()) << "no writer while readers hold it";
    // Gives back the second reader's hold; `first` still has its own. Both must be gone before the
    // unique_lock below, which would otherwise wait for its own thread.
    lock.unlock_shared();
    first.unlock();

    std::unique_lock writer(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    writer.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(SyncRwLock, WaitingWriterGoesBeforeReadersThatCameAfterIt)
{
    RwLock lock;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string who) {
        std::lock_guard guard(order_mutex);
        order.push_back(std::move(who));
    };

    std::shared_lock held(lock);
    auto writer = std::async(std::launch::async, [&] {
        std::unique_lock guard(lock);
        note("writer");
    });
    // A queued writer makes try_lock_shared refuse even though only readers hold the lock.
    bool const writer_queued = eventually([&] {
        if (!lock.try_lock_shared())
            return true;
        // A successful try is a real hold. It is given back at once, or this thread would itself
        // keep the writer out.
        lock.unlock_shared();
        return false;
    });
    if (!writer_queued) {
        // Locals are destroyed in reverse order, so the writer's future would be waited for before
        // `held` is released, while the writer waits for `held`. Unlocking first lets FAIL return.
        held.unlock();
        FAIL() << "readers still get in while a writer waits";
    }

    std::vector<std::future<void>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::async(std::launch::async, [&] {
            std::shared_lock guard(lock);
            note("reader");
        }));
    }
    // Until here nobody could get in, so the writer and the readers all compete from this point.
    held.unlock();

    ASSERT_EQ(writer.wait_for(HANG_LIMIT), std::future_status::ready);
    for (auto& reader : readers)
        ASSERT_EQ(reader.wait_for(HANG_LIMIT), std::future_status::ready);
    // One writer and four readers make 5 entries. All of them have finished, so the list is read
    // without its mutex.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), "writer");
}

TEST(SyncRwLock, WriterGetsInWhileReadersKeepArriving)
{
    RwLock lock;
    std::atomic<bool> written {false};
    std::atomic<int> reads {0};
    // Each reader takes the lock again right away, so the lock is almost never free of readers.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!written) {
                std::shared_lock guard(lock);
                ++reads;
            }
        });
    }
    // Makes sure the readers are really running before the writer starts.
    ASSERT_TRUE(eventually([&] { return reads > 100; }));
    std::atomic<bool> writer_in {false};
    auto writer = std::async(std::launch::async, [&] {
        std::unique_lock guard(lock);
        writer_in = true;
    });
    // The status is kept and checked later, because the readers loop until `written` is set.
    auto const status = writer.wait_for(HANG_LIMIT);
    written = true; // releases the readers also when the writer starved
    EXPECT_EQ(status, std::future_status::ready);
    writer.wait();
    EXPECT_TRUE(writer_in);
}

TEST(SyncRwLock, ProtectedValueIsReachedThroughGuards)
{
    RwProtected<std::vector<int>> values(2, 7);
    // The write guard is a temporary released at the end of the statement, which lets the readers
    // below in. The vector started as two sevens, so the 9 lands at index 2.
    values.write()->push_back(9);
    {
        auto a = values.read();
        auto b = values.read();
        EXPECT_EQ(a->size(), 3u);
        EXPECT_EQ((*b)[2], 9);
    }
    auto copy = *values.read();
    EXPECT_EQ(copy, (std::vector<int> {7, 7, 9}));
}

} // namespace
} // namespace qlm
