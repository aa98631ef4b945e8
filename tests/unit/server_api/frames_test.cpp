#include "server/api/frames.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qlm {
namespace {

TEST(ApiFrames, TurnEventFrameIsTheEventsCompactJson)
{
    records::TurnEvent const events[] = {
        records::ErrorEvent {"stopped after 30 tool rounds"},
        records::DoneEvent {12, 3},
    };
    for (auto const& event : events) {
        std::string json;
        records::turn_event_to_json(json, event);
        EXPECT_EQ(api::sse_event_frame(event), "data: " + json + "\n\n");
    }
}

TEST(ApiFrames, TextEventStaysOnOneDataLine)
{
    std::string frame = api::sse_event_frame(records::TextEvent {"line one\nline two\r\n"});
    EXPECT_EQ(frame, "data: {\"type\":\"text\",\"text\":\"line one\\nline two\\r\\n\"}\n\n");
    EXPECT_EQ(frame.find('\n'), frame.size() - 2);
}

TEST(ApiFrames, PullChunkFrames)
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
        EXPECT_EQ(api::pull_chunk_frames(c.chunk), c.frames);
    }
}

TEST(ApiFrames, PullChunksAreHandledEachByItself)
{
    // A line cut between two chunks gives a frame for each piece, whatever the cut.
    std::mt19937 random(7);
    std::string line = "{\"status\":\"downloading\",\"completed\":42}";
    for (int round = 0; round < 20; ++round) {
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
    EXPECT_EQ(api::pull_error_frame("bad \"gateway\"\n"), "data: {\"error\": \"bad \\\"gateway\\\"\\n\" }\n\n");
    EXPECT_EQ(
        api::pull_stream_frames(fail("connection refused")), "data: {\"error\": \"connection refused\" }\n\n");
    EXPECT_EQ(api::pull_stream_frames(std::string("x\n")), "data: x\n\n");
    // The payload is JSON either way.
    std::string frame = api::pull_error_frame("caf\xC3\xA9 \x01");
    auto payload = json::parse(std::string_view(frame).substr(6, frame.size() - 8));
    ASSERT_TRUE(payload) << payload.error().full_text();
    EXPECT_EQ((*payload)["error"].string(), "caf\xC3\xA9 \x01");
}

} // namespace
} // namespace qlm
