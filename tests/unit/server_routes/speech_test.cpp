/*
 * Checks how recording_extension turns the content type of a recording into a file extension, with
 * "wav" for whatever it does not recognise.
 */
#include "server/routes/speech.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::api {
namespace {

TEST(SpeechRecording, ExtensionByContentType)
{
    struct Case {
        char const* type;
        char const* extension;
    };
    // Parameters such as codecs do not disturb the match, with or without a space after the
    // semicolon.
    for (auto const& c : {Case {"audio/webm;codecs=opus", "webm"}, Case {"audio/ogg; codecs=opus", "ogg"},
             Case {"audio/mp4", "m4a"}, Case {"audio/x-m4a", "m4a"}, Case {"audio/mpeg", "mp3"},
             // The first test that holds wins, and case matters.
             Case {"video/webm-ogg", "webm"}, Case {"audio/OGG", "wav"}, Case {"audio/wav", "wav"},
             Case {"application/octet-stream", "wav"}, Case {"", "wav"}})
        EXPECT_EQ(recording_extension(c.type), c.extension) << c.type;
}

} // namespace
} // namespace qlm::api
