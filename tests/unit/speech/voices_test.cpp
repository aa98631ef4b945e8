/*
 * Builds entries for built-in voice names with the plain, capitalised and aura helpers and
 * compares their JSON, which shows id and display name together.
 */
#include "core/speech/speech.hpp"

#include "core/codec/codec.hpp"
#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::speech {
namespace {

TEST(SpeechVoices, EntriesOfTheBuiltInVoiceNames)
{
    struct Case {
        char const* name;
        VoiceEntry entry;
        char const* json;
    };
    // Capitals are made by character, not byte: "é" becomes "É", and the id keeps the original
    // spelling. The literal after \x9F is split because "a" is a hex digit and would be read as
    // part of the escape. An empty name stays empty, and aura still wraps it as "aura-2--en".
    Case const cases[] = {
        {"plain", plain_voice_entry("alloy"), R"({"id":"alloy","name":"alloy"})"},
        {"capitalised", capitalized_voice_entry("nova"), R"({"id":"nova","name":"Nova"})"},
        {"aura", aura_voice_entry("thalia"), R"({"id":"aura-2-thalia-en","name":"Thalia"})"},
        // The sharp s becomes two capitals, so the name is one character longer.
        {"two-character capital",
            capitalized_voice_entry("\xC3\x9F"
                                    "a"),
            "{\"id\":\"\xC3\x9F"
            "a\",\"name\":\"SSa\"}"},
        {"non-ASCII first letter", aura_voice_entry("\xC3\xA9lan"),
            "{\"id\":\"aura-2-\xC3\xA9lan-en\",\"name\":\"\xC3\x89lan\"}"},
        {"already a capital", capitalized_voice_entry("Eve"), R"({"id":"Eve","name":"Eve"})"},
        {"empty", capitalized_voice_entry(""), R"({"id":"","name":""})"},
        {"empty aura", aura_voice_entry(""), R"({"id":"aura-2--en","name":""})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_string(codec::to_value(c.entry)), c.json);
    }
}

} // namespace
} // namespace qlm::speech
