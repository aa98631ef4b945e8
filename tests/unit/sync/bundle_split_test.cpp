/*
 * Checks how a bundle of sync data is cut into batches under a size limit. Tombstones lead, then
 * come ordinary files, then chat rows with their messages, and last the files below sessions/. A
 * batch is closed when the next entry would pass the limit, and an entry larger than the limit by
 * itself is left out and counted. Small helpers build entries of a chosen size and turn the
 * batches into path lists or short texts, so that a whole split can be compared at once.
 */
#include "core/records/message.hpp"
#include "core/records/session.hpp"
#include "core/sync/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::sync {
namespace {

TEST(BundleSplit, ClosesOnlyAChunkThatHoldsSomething)
{
    BundleSplit split;
    // A size left over with nothing in the current chunk: the push must add no chunk, yet still
    // set the size back to 0.
    split.size = 99;
    push_bundle_chunk(split);
    EXPECT_TRUE(split.chunks.empty());
    EXPECT_EQ(split.size, 0U);
    // One tombstone, even with empty fields, is enough for the chunk to count as holding
    // something.
    split.current.tombstones.push_back({});
    split.size = 5;
    push_bundle_chunk(split);
    ASSERT_EQ(split.chunks.size(), 1U);
    EXPECT_EQ(split.chunks[0].tombstones.size(), 1U);
    EXPECT_TRUE(split.current.tombstones.empty());
    EXPECT_EQ(split.size, 0U);
}

// The estimate must be at least the path's length plus 64, because the unsigned subtraction would
// otherwise wrap round to a huge length. For file("a", 700) the content is 700 - 1 - 64 = 635
// characters.
records::FileData file(std::string path, std::size_t estimate)
{
    // An estimate is the path, the content and 64.
    return {path, 1, std::string(estimate - path.size() - 64, 'A')};
}

std::vector<std::vector<std::string>> file_paths(std::vector<records::Bundle> const& batches)
{
    std::vector<std::vector<std::string>> out;
    for (auto const& batch : batches) {
        // Added before looking at the files, so a batch without files still shows up as an empty
        // list.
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
    // Only paths that begin with "sessions/" move to the end; "sessions" and "Sessions/y" keep
    // their place among the ordinary files. "huge" is one over the limit and drops out, so b and c
    // on either side of it share a batch of 500.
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
    // An empty bundle gives no batch at all, although an empty tombstone list has a size of its
    // own.
    EXPECT_TRUE(split_into_batches({}, 100).batches.empty());
}

TEST(SplitIntoBatches, EveryBatchWithAChatsMessagesHoldsItsRow)
{
    records::Bundle bundle;
    for (auto const* id : {"c1", "c2"})
        bundle.sessions.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"});
    // A message counts for its JSON text and 16 more, so over 416 here, and four can never share a
    // batch of 1500. The messages of a chat may thus be spread over batches, and its row has to be
    // repeated in them.
    for (int n = 0; n < 6; ++n)
        bundle.messages.push_back({"m" + std::to_string(n), n < 3 ? "c1" : "c2", "user", std::string(400, 'x'),
            std::nullopt, "text", std::nullopt, "2026-01-01T00:00:00Z", "n"});
    // Its chat has no row in this bundle. The message must still be carried, just without a row
    // beside it.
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

records::SessionRow chat_row(std::string id)
{
    return {std::move(id), "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"};
}

// content is the length of the text alone; the size counted for the message is larger by its other
// JSON fields.
records::MessageRow message_row(std::string id, std::string chat, std::size_t content)
{
    return {std::move(id), std::move(chat), "user", std::string(content, 'x'), std::nullopt, "text", std::nullopt,
        "2026-01-01T00:00:00Z", "n"};
}

// Each batch as "t3 f:a,b s:c1 m:m1" (tombstone count, files, chat rows, messages).
std::vector<std::string> batch_shapes(std::vector<records::Bundle> const& batches)
{
    std::vector<std::string> out;
    for (auto const& batch : batches) {
        // The tombstone count is written even when it is 0, while the other parts are left out
        // when empty.
        std::string shape = "t" + std::to_string(batch.tombstones.size());
        auto const list = [&shape](char const* tag, auto const& items, auto id) {
            if (items.empty())
                return;
            shape += std::string(" ") + tag + ":";
            for (std::size_t i = 0; i < items.size(); ++i)
                shape += (i ? "," : "") + id(items[i]);
        };
        list("f", batch.files, [](auto const& f) { return f.path; });
        list("s", batch.sessions, [](auto const& r) { return r.id; });
        list("m", batch.messages, [](auto const& m) { return m.id; });
        out.push_back(shape);
    }
    return out;
}

TEST(SplitIntoBatches, CasesOfLimitsKindsAndOrder)
{
    // Follows the split's own count for a chat row, its JSON text plus 16. Limits worked out from
    // it stay at the intended edge when the JSON changes length.
    auto const row_size = [](records::SessionRow const& row) {
        std::string text;
        records::session_row_to_json(text, row);
        return text.size() + 16;
    };
    auto const message_size = [](records::MessageRow const& row) {
        std::string text;
        records::message_row_to_json(text, row);
        return text.size() + 16;
    };
    auto const with = [](std::vector<records::FileData> files, std::vector<records::SessionRow> sessions = {},
                          std::vector<records::MessageRow> messages = {},
                          std::vector<records::TombstonePair> tombstones = {}) {
        records::Bundle bundle;
        bundle.files = std::move(files);
        bundle.sessions = std::move(sessions);
        bundle.messages = std::move(messages);
        bundle.tombstones = std::move(tombstones);
        return bundle;
    };
    auto const c1 = chat_row("c1");
    auto const m1 = message_row("m1", "c1", 50);
    // The ids and times of these twenty come to more than 500 characters, well over the limit of
    // 200 they are tried with.
    std::vector<records::TombstonePair> gone;
    for (int n = 0; n < 20; ++n)
        gone.emplace_back("gone-" + std::to_string(n), "2026-01-01T00:00:00Z");
    struct Case {
        char const* what;
        records::Bundle bundle;
        std::uint64_t limit;
        std::vector<std::string> shapes;
        // The number of entries left out because they pass the limit alone, not their bytes.
        std::uint64_t too_large;
    };
    // In the case of a row and its message the limit is one below their joint size. The row closes
    // the first batch by itself, and the second repeats it beside m1, one over the limit: keeping
    // a message with its row outranks the limit. In the last case the limit is three times the
    // size of m1; m2 has 490 characters more and passes it alone, while m1 and m3 still fit
    // together with the 18 for the empty tombstone list.
    Case const cases[] = {
        // 18 for the empty tombstone list + 600 = 618; then 400 + 200 = 600.
        {"600, 400 and 200 under 1000", with({file("a", 600), file("b", 400), file("c", 200)}), 1000,
            {"t0 f:a", "t0 f:b,c"}, 0},
        {"an entry equal to the limit is alone", with({file("a", 100), file("b", 1000), file("c", 100)}), 1000,
            {"t0 f:a", "t0 f:b", "t0 f:c"}, 0},
        {"one byte more is too large", with({file("a", 1001), file("b", 100)}), 1000, {"t0 f:b"}, 1},
        {"tombstones lead, over the limit", with({file("a", 150)}, {}, {}, gone), 200, {"t20", "t0 f:a"}, 0},
        {"rows and messages share a batch, files never join them",
            with({file("sessions/c1.json", 100), file("x", 100)}, {c1}, {m1}), 1000,
            {"t0 f:x", "t0 s:c1 m:m1", "t0 f:sessions/c1.json"}, 0},
        {"a row and its message over the limit: the message goes with the row again", with({}, {c1}, {m1}),
            row_size(c1) + message_size(m1) - 1,
            {"t0 s:c1", "t0 s:c1 m:m1"}, 0},
        {"a message too large is counted, the rest kept in order",
            with({}, {}, {message_row("m1", "c9", 10), message_row("m2", "c9", 500), message_row("m3", "c9", 10)}),
            message_size(message_row("m1", "c9", 10)) * 3, {"t0 m:m1,m3"}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const split = split_into_batches(c.bundle, c.limit);
        // Comparing the shapes as a list checks the number of batches, their order and the order
        // within them together.
        EXPECT_EQ(batch_shapes(split.batches), c.shapes);
        EXPECT_EQ(split.too_large, c.too_large);
    }
}

} // namespace
} // namespace qlm::sync
