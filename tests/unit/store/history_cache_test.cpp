/*
 * Checks that a cache of chat histories stays within its byte limit while chats are put in, pushed
 * out and extended. One cache goes through the whole test, so the order of the steps matters: four
 * chats and an oversized one are offered, then the last chat grows message by message until it no
 * longer fits. Every call that takes a time gets the same one, so no entry ages along the way.
 */
#include "core/store/history_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::store::detail {
namespace {

constexpr std::uint64_t BOUND = 256 << 10;
constexpr std::size_t CONTENT = 200;

StoreMessage message(std::string const& chat, int n)
{
    return {.id = chat + "-message-" + std::to_string(n),
        .session_id = chat,
        .role = Role::user,
        .content = std::string(CONTENT, 'x'),
        .created_at = {},
        .model = std::nullopt,
        .kind = "text",
        .data = std::nullopt};
}

LiveHistory history_of(std::string const& chat, int count)
{
    LiveHistory history;
    for (int n = 0; n < count; ++n) {
        // The two lists run in parallel, one size for each message; zero stands for a message
        // without data.
        history.messages.push_back(message(chat, n));
        history.data_bytes.push_back(0);
    }
    return history;
}

Place place(int n)
{
    // Starting at 100,000 keeps the fraction at six digits, so text order is number order: n = 7
    // gives .100007Z, which sorts before .100010Z for n = 10.
    return {.created_at = "2026-01-01T00:00:00." + std::to_string(100'000 + n) + "Z", .rowid = n};
}

TEST(HistoryCacheTest, WhatItKeepsStaysWithinItsBytesCountedAsTheyAreHeld)
{
    HistoryCache cache(BOUND);
    auto const now = HistoryCache::Clock::now();
    // A message takes its record and its texts, not its text alone.
    auto const per_message = sizeof(StoreMessage) + CONTENT;
    auto const fits = static_cast<int>(BOUND / per_message / 4);
    struct Step {
        char const* name;
        std::string chat;
        int messages;
        bool kept;
    };
    Step const steps[] = {
        {"a chat of a quarter of the bound", "a", fits, true},
        {"a second one", "b", fits, true},
        {"a chat larger than the bound alone is given but not kept", "huge", 5 * fits, false},
        {"two more, for which another makes room", "c", fits, true},
        {"and another", "d", fits, true},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        auto const given
            = cache.keep(step.chat, history_of(step.chat, step.messages), place(step.messages - 1), now);
        ASSERT_TRUE(given);
        EXPECT_EQ(given->messages.size(), static_cast<std::size_t>(step.messages));
        EXPECT_EQ(cache.find(step.chat, now) != nullptr, step.kept);
        EXPECT_LE(cache.bytes(), BOUND);
    }
    // The upper bound alone would also hold for a cache that dropped everything; this shows that
    // about three quarters are still in use.
    EXPECT_GE(cache.bytes(), 3 * fits * per_message);
    EXPECT_EQ(cache.find("huge", now), nullptr);

    // Messages added to a kept chat count as well; past the bound alone the chat is let go.
    auto const before = cache.bytes();
    cache.add(message("d", fits), place(fits), 0);
    EXPECT_GE(cache.bytes(), before + per_message);
    EXPECT_LE(cache.bytes(), BOUND);
    // The second condition ends the loop at a size already shown to be too large, should the chat
    // never be let go.
    for (int n = fits + 1; cache.find("d", now) && n < 5 * fits; ++n) {
        cache.add(message("d", n), place(n), 0);
        ASSERT_LE(cache.bytes(), BOUND);
    }
    EXPECT_EQ(cache.find("d", now), nullptr);
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0U);
}

} // namespace
} // namespace qlm::store::detail
