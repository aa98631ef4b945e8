/*
 * Checks the reply text kept for a chat while it is being streamed. begin opens an empty reply and
 * returns a guard; append and clear act on it until the guard ends, after which get finds nothing.
 * The change stamp is shared by all chats, so the tests compare it with an earlier reading.
 */
#include "core/live/live.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qlm::live {
namespace {

TEST(Live, ReplyBeingStreamed)
{
    EXPECT_EQ(get("chat-a"), std::nullopt);
    append("chat-a", "lost");
    clear("chat-a");
    EXPECT_EQ(get("chat-a"), std::nullopt);
    {
        auto guard = live::begin("chat-a");
        EXPECT_EQ(get("chat-a"), "");
        append("chat-a", "Hel");
        append("chat-a", "lo");
        EXPECT_EQ(get("chat-a"), "Hello");
        clear("chat-a");
        EXPECT_EQ(get("chat-a"), "");
        append("chat-a", "next");
        auto before = change_stamp();
        // Moving the guard passes on the duty to end the reply, so the emptied guard must neither
        // close it nor count.
        auto moved = std::move(guard);
        EXPECT_EQ(change_stamp(), before);
        EXPECT_EQ(get("chat-a"), "next");
    }
    EXPECT_EQ(get("chat-a"), std::nullopt);
}

TEST(Live, TwoTurnsOnOneChat)
{
    std::optional<LiveGuard> first = live::begin("chat-b");
    append("chat-b", "one");
    auto second = live::begin("chat-b");
    EXPECT_EQ(get("chat-b"), "");
    auto before = change_stamp();
    // Ending the older guard closes the chat although the newer one is still held, and later
    // appends are dropped.
    first.reset();
    EXPECT_EQ(change_stamp(), before + 1);
    append("chat-b", "two");
    EXPECT_EQ(get("chat-b"), std::nullopt);
    remove("chat-b");
    EXPECT_EQ(change_stamp(), before + 2);
}

TEST(Live, ChangesCountedFromManyThreads)
{
    EXPECT_GE(change_stamp(), 1U);
    auto before = change_stamp();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            auto id = "chat-t" + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                // Held for its scope only: the reply is open while the loop appends to it.
                [[maybe_unused]] auto guard = live::begin(id);
                append(id, "x");
            }
        });
    for (auto& thread : threads)
        thread.join();
    // One count for each of the 4 × 100 turns: the guard's end counts, begin and append do not.
    EXPECT_EQ(change_stamp(), before + 400);
}

} // namespace
} // namespace qlm::live
