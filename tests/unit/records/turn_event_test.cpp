#include "core/records/event_frame.hpp"
#include "core/records/turn_event.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qlm::records {
namespace {

json::Value parsed(char const* text)
{
    return json::parse(text).value();
}

TEST(TurnEventTest, EachKindWritesTypeFirstThenItsMembers)
{
    struct Case {
        char const* name;
        TurnEvent event;
        char const* json;
    };
    Case const cases[] = {
        {"text with a line feed and quotes", TextEvent {"a \"b\"\nc"},
            R"({"type":"text","text":"a \"b\"\nc"})"},
        {"tool call, input in key order", ToolCallEvent {"c1", "read", parsed(R"({"b":1,"a":2})")},
            R"({"type":"tool_call","id":"c1","name":"read","input":{"a":2,"b":1}})"},
        {"tool result ok", ToolResultEvent {"c1", "read", "done", false},
            R"({"type":"tool_result","id":"c1","name":"read","output":"done","is_error":false})"},
        {"tool result failed", ToolResultEvent {"c1", "read", "no", true},
            R"({"type":"tool_result","id":"c1","name":"read","output":"no","is_error":true})"},
        {"done without counts", DoneEvent {}, R"({"type":"done","input_tokens":null,"output_tokens":null})"},
        {"done with counts", DoneEvent {12, 18446744073709551615u},
            R"({"type":"done","input_tokens":12,"output_tokens":18446744073709551615})"},
        {"error", ErrorEvent {"stopped after 30 tool rounds"},
            R"({"type":"error","message":"stopped after 30 tool rounds"})"},
        {"approval", ApprovalEvent {"ap1", "c1", "write", parsed(R"({"path":"x"})")},
            R"({"type":"approval","id":"ap1","tool_id":"c1","name":"write","input":{"path":"x"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        turn_event_to_json(out, c.event);
        EXPECT_EQ(out, c.json);
        EXPECT_EQ(sse_event_frame(c.event), "data: " + std::string(c.json) + "\n\n");
    }
}

TEST(EventFrameTest, TextEventStaysOnOneDataLine)
{
    std::string frame = sse_event_frame(TextEvent {"line one\nline two\r\n"});
    EXPECT_EQ(frame, "data: {\"type\":\"text\",\"text\":\"line one\\nline two\\r\\n\"}\n\n");
    EXPECT_EQ(frame.find('\n'), frame.size() - 2);
}

TEST(EventFrameTest, PullChunkFrames)
{
    struct Case {
        char const* name;
        std::string chunk;
        std::string frames;
    };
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
        EXPECT_EQ(pull_chunk_frames(c.chunk), c.frames);
    }
}

TEST(EventFrameTest, PullChunksAreHandledEachByItself)
{
    // A line cut between two chunks gives a frame for each piece, whatever the cut.
    std::mt19937 random(7);
    std::string line = "{\"status\":\"downloading\",\"completed\":42}";
    for (int round = 0; round < 20; ++round) {
        std::size_t cut = 1 + random() % (line.size() - 1);
        std::string first = line.substr(0, cut);
        std::string second = line.substr(cut) + "\n";
        SCOPED_TRACE(cut);
        EXPECT_EQ(pull_chunk_frames(first) + pull_chunk_frames(second),
            "data: " + first + "\n\ndata: " + line.substr(cut) + "\n\n");
    }
}

TEST(EventFrameTest, PullErrorFrame)
{
    EXPECT_EQ(pull_error_frame("bad \"gateway\"\n"), "data: {\"error\": \"bad \\\"gateway\\\"\\n\" }\n\n");
    EXPECT_EQ(
        pull_stream_frames(fail("connection refused")), "data: {\"error\": \"connection refused\" }\n\n");
    EXPECT_EQ(pull_stream_frames(std::string("x\n")), "data: x\n\n");
    // The payload is JSON either way.
    std::string frame = pull_error_frame("caf\xC3\xA9 \x01");
    auto payload = json::parse(std::string_view(frame).substr(6, frame.size() - 8));
    ASSERT_TRUE(payload) << payload.error().full_text();
    EXPECT_EQ((*payload)["error"].string(), "caf\xC3\xA9 \x01");
}

} // namespace
} // namespace qlm::records
