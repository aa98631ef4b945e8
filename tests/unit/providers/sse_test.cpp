/*
 * Checks the readers that cut a byte stream into server-sent events or into lines of JSON. Bodies
 * are split at random places and replayed through a ByteSource, and the items must be the same
 * wherever the cuts fall, even inside a line ending or a UTF-8 sequence. Other tests count the
 * calls to the source, to show when a reader asks for more bytes, or send more than a reader is
 * willing to buffer. Errors appear among the items as text starting with ERR.
 */
#include "core/providers/sse.hpp"
#include "tests/unit/providers/pieces.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qlm::providers {
namespace {

using testing::pieces_source;
using testing::random_pieces;
using testing::read_all_items;

// Shared by the event and line tests. With broken set, the source fails after the body instead of
// ending.
struct Case {
    char const* name;
    std::string body;
    std::vector<std::string> items;
    bool broken = false;
};

TEST(SseReader, CutsEventsWhateverThePieces)
{
    // Only one space after the colon is dropped, so two spaces leave one in the data. Invalid
    // UTF-8 is replaced piece by piece: an encoded surrogate of three bytes gives three U+FFFD,
    // while the cut sequence e2 82 gives one. After a broken connection the error comes first,
    // then the unfinished event, and the error is not repeated although the source would return it
    // again.
    Case const cases[] = {
        {"two events", "data: a\n\ndata: b\n\n", {"a", "b"}},
        {"crlf framing", "data: x\r\n\r\n", {"x"}},
        {"cr framing", "data: x\r\rdata: y\r\r", {"x", "y"}},
        {"mixed endings never merge", "data: a\r\n\r\ndata: b\n\n", {"a", "b"}},
        {"lf then crlf", "data: a\n\r\ndata: b\r\n\n", {"a", "b"}},
        {"two data lines", "data: a\ndata: b\n\n", {"a\nb"}},
        {"space rule", "data:x\n\ndata: x\n\ndata:  x\n\n", {"x", "x", " x"}},
        {"empty data", "data:\n\n", {""}},
        {"fields and comments only", "event: ping\n\n: comment\n\nid: 3\nretry: 5\n\ndata: z\n\n", {"z"}},
        {"last event without blank line", "data: a\n\ndata: tail", {"a", "tail"}},
        {"leading blank lines", "\n\n\r\ndata: a\n\n", {"a"}},
        {"case-sensitive field", "Data: a\n\ndata: b\n\n", {"b"}},
        {"invalid utf-8 replaced", "data: \xff!\n\n", {"\xEF\xBF\xBD!"}},
        {"utf-8 after long ascii runs kept", "data: abcdefghijklmnop\xc3\xa9qrstuvwxyz0123\xe2\x82\xac\n\n",
            {"abcdefghijklmnop\xc3\xa9qrstuvwxyz0123\xe2\x82\xac"}},
        {"encoded surrogate replaced", "data: abcdefgh\xed\xa0\x80\n\n",
            {"abcdefgh\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"overlong and past U+10FFFF replaced", "data: \xc0\xaf\xf4\x90\x80\x80\n\n",
            {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"sequence cut at the end replaced", "data: ok\xe2\x82\n\n", {"ok\xEF\xBF\xBD"}},
        {"broken connection", "data: a\n\ndata: part", {"a", "ERR stream error: connection reset", "part"},
            true},
    };
    // The fixed seed repeats the same cuts on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole body in one piece comes first, which separates a parsing mistake from one that
        // depends on the cuts.
        EXPECT_EQ(read_all_items(sse_events(pieces_source({c.body}, c.broken))), c.items);
        for (int round = 0; round < 20; ++round)
            EXPECT_EQ(
                read_all_items(sse_events(pieces_source(random_pieces(c.body, random), c.broken))), c.items);
    }
}

TEST(SseReader, KeepsTheLatestIdAndRetryForAResume)
{
    struct IdCase {
        char const* name;
        std::string body;
        std::string id;
        std::optional<std::uint64_t> retry;
    };
    // A field that is passed over leaves the earlier value alone. In "retry:  8" one space is
    // dropped and the other stays, so the value is not all digits and 7 remains. The NUL is added
    // as a separate char because a plain literal would end there when turned into a string.
    IdCase const cases[] = {
        {"none", "data: a\n\n", "", std::nullopt},
        {"priming event", "id: event-1\nretry: 500\ndata: \n\n", "event-1", 500},
        {"the latest wins", "id: 1\nretry: 10\ndata: a\n\nid:2\nretry:20\ndata: b\n\n", "2", 20},
        {"an empty id resets it", "id: 1\ndata: a\n\nid\nid:\ndata: b\n\n", "", std::nullopt},
        {"an id with NUL is passed over", std::string("id: 1\n\nid: a") + '\0' + "b\n\n", "1", std::nullopt},
        {"retry not all digits", "retry: 5s\nretry: -1\nretry:\ndata: a\n\n", "", std::nullopt},
        {"retry with a blank kept", "retry: 7\nretry:  8\ndata: a\n\n", "", 7},
        {"field names are case-sensitive", "ID: 9\nRetry: 9\ndata: a\n\n", "", std::nullopt},
    };
    std::mt19937 random(11);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 10; ++round) {
            auto reader = sse_events(pieces_source(random_pieces(c.body, random), false));
            // The events themselves do not matter here; draining the reader makes sure each field
            // has been seen before the values are compared.
            while (reader.next()) { }
            EXPECT_EQ(reader.last_event_id(), c.id);
            EXPECT_EQ(reader.retry_ms(), c.retry);
        }
    }
}

TEST(SseReader, YieldsBufferedEventsWithoutReadingAgain)
{
    int reads = 0;
    SseReader reader([&]() -> Result<std::optional<std::string>> {
        ++reads;
        if (reads == 1)
            return std::optional<std::string>("data: a\n\ndata: b\n\n");
        return std::optional<std::string>();
    });
    EXPECT_EQ(**reader.next(), "a");
    EXPECT_EQ(**reader.next(), "b");
    // Both events came with the first read. Asking the source again for b could block on a live
    // connection although the event is already there.
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(reader.next().has_value());
}

TEST(SseReader, CrAtPieceEndDoesNotWaitForMore)
{
    // "\r\r" completes an event; the reader hands it out before the next piece decides whether a
    // "\n" follows.
    int reads = 0;
    SseReader reader([&]() -> Result<std::optional<std::string>> {
        ++reads;
        if (reads == 1)
            return std::optional<std::string>("data: a\r\r");
        // This line feed belongs to the last CR of the first piece. It must not produce an event
        // of its own, so b is next.
        if (reads == 2)
            return std::optional<std::string>("\ndata: b\n\n");
        return std::optional<std::string>();
    });
    EXPECT_EQ(**reader.next(), "a");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(**reader.next(), "b");
    EXPECT_FALSE(reader.next().has_value());
}

TEST(SseReader, SlowOversizedEventEndsTheStream)
{
    // Ten bytes of data past the limit, without a blank line, so the event is never complete when
    // the limit is reached.
    std::string big = "data: " + std::string(MAX_EVENT_BYTES + 10, 'x');
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < big.size(); at += 1 << 20)
        pieces.push_back(big.substr(at, 1 << 20));
    pieces.push_back("\n\ndata: after\n\n");
    auto items = read_all_items(sse_events(pieces_source(pieces)));
    // Unlike after a broken connection, nothing follows this error: neither the buffered part nor
    // the later event.
    ASSERT_EQ(items.size(), 1U);
    EXPECT_TRUE(items[0].starts_with("ERR stream error: an event larger than")) << items[0];
}

TEST(NdjsonReader, YieldsTrimmedNonEmptyLines)
{
    // Lines are trimmed before the check for emptiness, so one that holds only spaces or a CR
    // yields nothing. A last line without a line feed is still handed out, after the error if the
    // connection broke.
    Case const cases[] = {
        {"plain", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"crlf and blanks", "\r\n{\"a\":1}\r\n\r\n  \n{\"b\":2}\r\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"no final line feed", "x\ny", {"x", "y"}},
        {"broken", "x\ny", {"x", "ERR stream error: connection reset", "y"}, true},
    };
    std::mt19937 random(11);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; ++round)
            EXPECT_EQ(read_all_items(ndjson_lines(pieces_source(random_pieces(c.body, random), c.broken))),
                c.items);
    }
}

TEST(NdjsonReader, OversizedLineEndsTheStream)
{
    // 33 pieces of 1 MiB without a line feed make 34603008 bytes. The count is fixed, so it must
    // grow if the line limit is ever raised beyond that.
    std::vector<std::string> pieces(33, std::string(1 << 20, 'x'));
    auto items = read_all_items(ndjson_lines(pieces_source(pieces)));
    ASSERT_EQ(items.size(), 1U);
    EXPECT_TRUE(items[0].starts_with("ERR stream error: a line larger than")) << items[0];
}

} // namespace
} // namespace qlm::providers
