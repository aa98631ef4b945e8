#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::sync {
namespace {

TEST(BundleSplit, ClosesOnlyAChunkThatHoldsSomething)
{
    BundleSplit split;
    split.size = 99;
    push_bundle_chunk(split);
    EXPECT_TRUE(split.chunks.empty());
    EXPECT_EQ(split.size, 0U);
    split.current.tombstones.push_back({});
    split.size = 5;
    push_bundle_chunk(split);
    ASSERT_EQ(split.chunks.size(), 1U);
    EXPECT_EQ(split.chunks[0].tombstones.size(), 1U);
    EXPECT_TRUE(split.current.tombstones.empty());
    EXPECT_EQ(split.size, 0U);
}

records::FileData file(std::string path, std::size_t estimate)
{
    // An estimate is the path, the content and 64.
    return {path, 1, std::string(estimate - path.size() - 64, 'A')};
}

std::vector<std::vector<std::string>> file_paths(std::vector<records::Bundle> const& batches)
{
    std::vector<std::vector<std::string>> out;
    for (auto const& batch : batches) {
        out.emplace_back();
        for (auto const& f : batch.files)
            out.back().push_back(f.path);
    }
    return out;
}

TEST(SplitIntoBatches, FilesTakeBatchesByEstimateInTheirKindsOrder)
{
    records::Bundle bundle;
    bundle.from = records::Hello {"me", "Me", {}, "t"};
    // The empty tombstone list counts 18: "a" leaves no room for "b"; "sessions" fills a batch alone.
    bundle.files = {file("a", 700), file("sessions/x", 900), file("b", 300), file("huge", 1001), file("c", 200),
        file("sessions", 1000), file("Sessions/y", 800), file("sessions/", 800)};
    auto const split = split_into_batches(bundle, 1000);
    EXPECT_EQ(split.too_large, 1U);
    EXPECT_EQ(file_paths(split.batches), (std::vector<std::vector<std::string>> {{"a"}, {"b", "c"}, {"sessions"},
                                              {"Sessions/y"}, {"sessions/x"}, {"sessions/"}}));
    for (auto const& batch : split.batches) {
        ASSERT_TRUE(batch.from);
        EXPECT_EQ(batch.from->id, "me");
    }

    // Tombstones alone: one batch whatever their size; entries all too large: none.
    records::Bundle tombs;
    tombs.tombstones.assign(50, {"chat-with-a-long-id", "2026-01-01T00:00:00Z"});
    EXPECT_EQ(split_into_batches(tombs, 10).batches.size(), 1U);
    records::Bundle big;
    big.files = {file("x", 200), file("y", 300)};
    auto const none = split_into_batches(big, 150);
    EXPECT_TRUE(none.batches.empty());
    EXPECT_EQ(none.too_large, 2U);
    EXPECT_TRUE(split_into_batches({}, 100).batches.empty());
}

TEST(SplitIntoBatches, EveryBatchWithAChatsMessagesHoldsItsRow)
{
    records::Bundle bundle;
    for (auto const* id : {"c1", "c2"})
        bundle.sessions.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"});
    for (int n = 0; n < 6; ++n)
        bundle.messages.push_back({"m" + std::to_string(n), n < 3 ? "c1" : "c2", "user", std::string(400, 'x'),
            std::nullopt, "text", std::nullopt, "2026-01-01T00:00:00Z", "n"});
    bundle.messages.push_back(
        {"orphan", "elsewhere", "user", "hi", std::nullopt, "text", std::nullopt, "2026-01-01T00:00:00Z", "n"});
    auto const split = split_into_batches(bundle, 1500);
    ASSERT_GE(split.batches.size(), 3U);
    std::vector<std::string> messages;
    for (auto const& batch : split.batches) {
        EXPECT_TRUE(batch.files.empty());
        for (auto const& message : batch.messages) {
            messages.push_back(message.id);
            if (message.session_id == "elsewhere")
                continue;
            auto const has_row = std::any_of(batch.sessions.begin(), batch.sessions.end(),
                [&](auto const& row) { return row.id == message.session_id; });
            EXPECT_TRUE(has_row) << message.id;
        }
    }
    // Input order, nothing lost.
    EXPECT_EQ(messages, (std::vector<std::string> {"m0", "m1", "m2", "m3", "m4", "m5", "orphan"}));
    EXPECT_EQ(split.too_large, 0U);
}

} // namespace
} // namespace qlm::sync
