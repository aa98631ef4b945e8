#include "server/http/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qlm::server::http {
namespace {

using ::testing::ElementsAre;

// Every piece the producer gives until its end.
std::vector<std::string> drain(BodyProducer& producer, std::stop_token const& stop = {})
{
    std::vector<std::string> pieces;
    for (;;) {
        auto piece = producer(stop);
        EXPECT_TRUE(piece) << piece.error().full_text();
        if (!piece || !*piece)
            return pieces;
        pieces.push_back(std::move(**piece));
    }
}

std::vector<std::string> header_lines(Headers const& headers)
{
    std::vector<std::string> lines;
    for (auto const& header : headers)
        lines.push_back(header.name + ": " + header.value);
    return lines;
}

TEST(Sse, FrameIsDataPayloadAndABlankLine)
{
    EXPECT_EQ(sse_frame(R"({"done":true,"stage":"x"})"), "data: {\"done\":true,\"stage\":\"x\"}\n\n");
    EXPECT_EQ(sse_frame(""), "data: \n\n");
}

TEST(Sse, ResponseCarriesTheTwoHeadersInOrderAndOneFramePerValue)
{
    auto [sender, receiver] = make_channel<json::Value>(64);
    ASSERT_TRUE(sender.send(json::Object {{"completed", 1}}));
    // Members come out in name order whatever order they went in: done before stage.
    json::Object staged;
    staged.insert_or_assign("stage", "unpacking \"engine\"\n");
    staged.insert_or_assign("done", true);
    ASSERT_TRUE(sender.send(std::move(staged)));
    ASSERT_TRUE(sender.send(json::Value("plain")));
    ASSERT_TRUE(sender.send(json::Value()));
    {
        auto gone = std::move(sender);
    }
    auto response = api::sse_response(std::move(receiver));
    EXPECT_EQ(response.status, 200);
    EXPECT_THAT(header_lines(response.headers),
        ElementsAre("content-type: text/event-stream", "cache-control: no-cache"));
    ASSERT_TRUE(response.is_streamed());
    EXPECT_THAT(drain(response.stream),
        ElementsAre("data: {\"completed\":1}\n\n",
            "data: {\"done\":true,\"stage\":\"unpacking \\\"engine\\\"\\n\"}\n\n", "data: \"plain\"\n\n",
            "data: null\n\n"));
}

TEST(Sse, ProducerThatSendsNothingGivesAnEmptyBody)
{
    auto [sender, receiver] = make_channel<json::Value>(64);
    std::thread([sender = std::move(sender)] {}).join();
    auto response = api::sse_response(std::move(receiver));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.size(), 2u);
    EXPECT_TRUE(drain(response.stream).empty());
}

TEST(Sse, ChannelFramesWaitingTogetherMakeOnePieceInTheirOrder)
{
    auto [sender, receiver] = make_channel<int>(8);
    auto producer = channel_frames(std::move(receiver), [](int value) { return std::to_string(value); });
    for (int value : {1, 2, 3})
        ASSERT_TRUE(sender.send(value));
    auto batch = producer({});
    ASSERT_TRUE(batch && *batch);
    EXPECT_EQ(**batch, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

    ASSERT_TRUE(sender.send(4));
    auto alone = producer({});
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ(**alone, "data: 4\n\n");

    ASSERT_TRUE(sender.send(5));
    ASSERT_TRUE(sender.send(6));
    sender.close();
    EXPECT_THAT(drain(producer), ElementsAre("data: 5\n\ndata: 6\n\n")) << "what was sent before the end";
}

TEST(Sse, StopClosesTheChannelSoSendersLearnNobodyListens)
{
    auto [sender, receiver] = make_channel<int>(4);
    auto producer = channel_frames(std::move(receiver), [](int value) { return std::to_string(value); });
    std::stop_source stop;
    ASSERT_TRUE(sender.send(1));
    auto first = producer(stop.get_token());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "data: 1\n\n");

    // A stop while the producer waits for the next value ends the wait.
    std::jthread stopper([&] { stop.request_stop(); });
    auto next = producer(stop.get_token());
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    stopper.join();
    auto refused = sender.send(2);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Closed));
}

TEST(Sse, DestroyedProducerClosesTheChannel)
{
    auto [sender, receiver] = make_channel<int>(4);
    {
        auto producer = channel_frames(std::move(receiver), [](int value) { return std::to_string(value); });
    }
    auto refused = sender.send(1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Closed));
}

TEST(Sse, PullFramesOfOnePiece)
{
    struct Case {
        char const* name;
        std::string piece;
        std::string frames;
    };
    Case const cases[] = {
        {"two lines and a blank one", "a\r\n\r\nb", "data: a\n\ndata: b\n\n"},
        {"a last line without its feed", "{\"status\":\"pulling\"}\n{\"status\":\"done\"}",
            "data: {\"status\":\"pulling\"}\n\ndata: {\"status\":\"done\"}\n\n"},
        {"only feeds and spaces", "\n  \n\t\n\n", ""},
        {"empty", "", ""},
        {"leading spaces kept", "  x \n", "data:   x \n\n"},
        {"invalid UTF-8 replaced",
            "a\xff"
            "b\n",
            "data: a\xEF\xBF\xBD"
            "b\n\n"},
        {"a carriage return not before a feed stays", "a\rb\n", "data: a\rb\n\n"},
        {"a line with only non-breaking and ideographic spaces", "\xC2\xA0\xE3\x80\x80\nz", "data: z\n\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::pull_chunk_frames(c.piece), c.frames);
    }
}

TEST(Sse, PullErrorFrameHasItsTwoSpaces)
{
    EXPECT_EQ(api::pull_error_frame("connection \"reset\""),
        "data: {\"error\": \"connection \\\"reset\\\"\" }\n\n");
    // The text is one JSON string: a line feed in it cannot end the frame early.
    EXPECT_EQ(
        api::pull_error_frame("a\nb\x01 \xC3\xA9"), "data: {\"error\": \"a\\nb\\u0001 \xC3\xA9\" }\n\n");
    EXPECT_EQ(api::pull_error_frame(""), "data: {\"error\": \"\" }\n\n");
}

} // namespace
} // namespace qlm::server::http
