/*
 * Pins the exact bytes of the event frames: turn events, lines of a pull and pull errors each
 * become a data: field closed by a blank line. Comparing whole strings makes a change in key
 * order, spacing or escaping show up. The pull functions carry nothing over from one chunk to the
 * next, so results for several chunks can simply be joined.
 */
#include "server/api/frames.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qlm {
namespace {

TEST(ApiFrames, TurnEventFramesAreFixedBytes)
{
    struct Case {
        char const* name;
        records::TurnEvent event;
        std::string_view frame;
    };
    // The tool call parses b before a and expects a before b, so object keys come out sorted here,
    // not in the order they arrived. Token counts that are not set are written as null, not left
    // out.
    Case const cases[] = {
        {"text", records::TextEvent {"Hi"}, "data: {\"type\":\"text\",\"text\":\"Hi\"}\n\n"},
        {"tool call", records::ToolCallEvent {"c1", "read", json::parse(R"({"b":1,"a":2})").value()},
            "data: {\"type\":\"tool_call\",\"id\":\"c1\",\"name\":\"read\",\"input\":{\"a\":2,\"b\":1}}\n\n"},
        {"tool result", records::ToolResultEvent {"c1", "read", "ok", false},
            "data: "
            "{\"type\":\"tool_result\",\"id\":\"c1\",\"name\":\"read\",\"output\":\"ok\",\"is_error\":false}"
            "\n\n"},
        {"done", records::DoneEvent {},
            "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n"},
        {"error", records::ErrorEvent {"stopped after 30 tool rounds"},
            "data: {\"type\":\"error\",\"message\":\"stopped after 30 tool rounds\"}\n\n"},
        {"approval", records::ApprovalEvent {"ap1", "c1", "write", json::parse(R"({"path":"x"})").value()},
            "data: "
            "{\"type\":\"approval\",\"id\":\"ap1\",\"tool_id\":\"c1\",\"name\":\"write\",\"input\":{\"path\":"
            "\"x\"}}\n\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::sse_event_frame(c.event), c.frame);
    }
}

TEST(ApiFrames, TextEventStaysOnOneDataLine)
{
    std::string frame = api::sse_event_frame(records::TextEvent {"line one\nline two\r\n"});
    EXPECT_EQ(frame, "data: {\"type\":\"text\",\"text\":\"line one\\nline two\\r\\n\"}\n\n");
    // The first raw line feed must be the first of the closing two; one inside the text would end
    // the data line early.
    EXPECT_EQ(frame.find('\n'), frame.size() - 2);
}

TEST(ApiFrames, PullChunkFrames)
{
    struct Case {
        char const* name;
        std::string chunk;
        std::string frames;
    };
    // The literals are broken before b because a hex escape takes in every hex digit that follows,
    // and b is one. A last line without a line feed still gets its frame, since nothing waits for
    // the next chunk.
    Case const cases[] = {
        {"blank line between two lines skipped", "a\r\n\r\nb", "data: a\n\ndata: b\n\n"},
        {"only line feeds and spaces", "\n  \n\t\n\n", ""},
        {"empty chunk", "", ""},
        {"leading spaces kept", "  {\"status\":\"pulling\"}  \n", "data:   {\"status\":\"pulling\"}  \n\n"},
        {"ill-formed byte replaced",
            "a\xff"
            "b\n",
            "data: a\xEF\xBF\xBD"
            "b\n\n"},
        {"no line feed at the end", "{\"a\":1}\n{\"b\"", "data: {\"a\":1}\n\ndata: {\"b\"\n\n"},
        {"line of Unicode white space only", "\xE3\x80\x80\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::pull_chunk_frames(c.chunk), c.frames);
    }
}

TEST(ApiFrames, PullChunksAreHandledEachByItself)
{
    // A line cut between two chunks gives a frame for each piece, whatever the cut.
    std::mt19937 random(7);
    std::string line = "{\"status\":\"downloading\",\"completed\":42}";
    for (int round = 0; round < 20; ++round) {
        // The cut runs from 1 to 38 for this line of 39 bytes, so neither piece is empty, and
        // without blanks in the line neither is skipped as white space.
        std::size_t cut = 1 + random() % (line.size() - 1);
        std::string first = line.substr(0, cut);
        std::string second = line.substr(cut) + "\n";
        SCOPED_TRACE(cut);
        EXPECT_EQ(api::pull_chunk_frames(first) + api::pull_chunk_frames(second),
            "data: " + first + "\n\ndata: " + line.substr(cut) + "\n\n");
    }
}

TEST(ApiFrames, PullErrorFrame)
{
    EXPECT_EQ(
        api::pull_error_frame("bad \"gateway\"\n"), "data: {\"error\": \"bad \\\"gateway\\\"\\n\" }\n\n");
    // The argument is either a failure, which becomes the error frame, or a chunk, which is framed
    // line by line.
    EXPECT_EQ(api::pull_stream_frames(fail("connection refused")),
        "data: {\"error\": \"connection refused\" }\n\n");
    EXPECT_EQ(api::pull_stream_frames(std::string("x\n")), "data: x\n\n");
    // The payload is JSON either way.
    std::string frame = api::pull_error_frame("caf\xC3\xA9 \x01");
    // Drops the 6 bytes of the data: prefix and the 2 closing line feeds, 8 in all, which leaves
    // the JSON text.
    auto payload = json::parse(std::string_view(frame).substr(6, frame.size() - 8));
    ASSERT_TRUE(payload) << payload.error().full_text();
    EXPECT_EQ((*payload)["error"].string(), "caf\xC3\xA9 \x01");
}

} // namespace
} // namespace qlm
