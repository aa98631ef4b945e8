#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace qlm::store {
namespace {

// Threads take chats by their locks, some the same chat, some taking it again while they hold it,
// two Stores on one file among them, and each holder changes a count nothing else guards: with the
// lock broken the counts come out short, and the thread sanitizer names the race.
TEST(ChatLockStress, OneHolderOfAChatAtATime)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    test_support::TempDir dir;
    Store const first = QLM_MUST(open(dir.path() / "koltrane.db", "node-a"));
    Store const second = QLM_MUST(open(dir.path() / "koltrane.db", "node-b"));
    std::array<std::string, 3> const chats = {"chat-a", "chat-b", "chat-c"};
    std::array<long, 3> counts {};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                auto const& store = t % 2 == 0 ? first : second;
                for (int round = 0; round < ROUNDS; ++round) {
                    auto const which = static_cast<std::size_t>(round + t) % chats.size();
                    auto const held = lock_chat(store, chats[which]);
                    auto const again = lock_chat(store, chats[which]);
                    auto const seen = counts[which];
                    std::this_thread::yield();
                    counts[which] = seen + 1;
                }
            });
        }
    }
    long total = 0;
    for (auto const count : counts)
        total += count;
    EXPECT_EQ(total, long {THREADS} * ROUNDS);
}

} // namespace
} // namespace qlm::store
