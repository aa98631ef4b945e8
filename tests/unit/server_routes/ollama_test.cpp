#include "server/http/sse.hpp"
#include "server/routes/ollama.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::api {
namespace {

// Ollama's pull answer: records one a line, a character of two bytes, a "\r\n", a blank line and a
// last record without its line break.
std::string const ANSWER = "{\"status\":\"pulling manifest\"}\n"
                           "{\"status\":\"pulling caf\xC3\xA9\",\"completed\":5}\r\n"
                           "  \n"
                           "{\"status\":\"success\"}";

TEST(PullFrames, EveryCutIntoTwoOrThreePiecesGivesTheFramesOfTheWholeAnswer)
{
    auto const whole = pull_chunk_frames(ANSWER);
    ASSERT_EQ(whole,
        "data: {\"status\":\"pulling manifest\"}\n\n"
        "data: {\"status\":\"pulling caf\xC3\xA9\",\"completed\":5}\n\n"
        "data: {\"status\":\"success\"}\n\n");
    for (std::size_t first = 0; first <= ANSWER.size(); ++first) {
        for (std::size_t second = first; second <= ANSWER.size(); second += 7) {
            SCOPED_TRACE(testing::Message() << "cuts " << first << ", " << second);
            PullFrames frames;
            auto out = frames.piece(std::string_view(ANSWER).substr(0, first));
            out += frames.piece(std::string_view(ANSWER).substr(first, second - first));
            out += frames.piece(std::string_view(ANSWER).substr(second));
            out += frames.end();
            ASSERT_EQ(out, whole);
        }
    }
}

TEST(PullFrames, APieceWaitsForItsLineBreakAndALineTooLongIsSentAsItStands)
{
    PullFrames frames;
    EXPECT_EQ(frames.piece("{\"status\":"), "");
    EXPECT_EQ(frames.piece("\"a\"}\n{\"b"), "data: {\"status\":\"a\"}\n\n");
    EXPECT_EQ(frames.end(), "data: {\"b\n\n");
    EXPECT_EQ(frames.end(), "");

    PullFrames endless;
    std::string const part(PullFrames::MAX_HELD_LINE / 2, 'x');
    EXPECT_EQ(endless.piece(part), "");
    EXPECT_EQ(endless.piece(part), "");
    EXPECT_EQ(endless.piece("y"), "data: " + part + part + "y\n\n");
    EXPECT_EQ(endless.end(), "");
}

} // namespace
} // namespace qlm::api
