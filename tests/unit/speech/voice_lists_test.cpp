/*
 * Runs list_voices against fake speech services and checks what it makes of their replies: which
 * voices and models it keeps, their order and labels, its error messages, and the headers or query
 * it sends. Replies queued on one route are handed out in turn, so the calls in a test must follow
 * the order of its replies. Two of the tests expect no request at all: one for services whose
 * lists are built in, one for settings refused beforehand. The key in LIST_KEYS is the one looked
 * for in headers, addresses and error texts.
 */
#include "core/speech/speech.hpp"

#include "core/json/json.hpp"
#include "tests/unit/speech/speech_fixture.hpp"

#include <gtest/gtest.h>

namespace qlm::speech {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::speaking;

config::Secrets const LIST_KEYS {{"tts_api_key", "KEY-3"}};

// Turns the list into one JSON text, so a single comparison covers ids, names and order, and a
// mismatch prints the whole list.
std::string shown(std::vector<VoiceEntry> const& list)
{
    return json::to_string(json::Value(voice_entries(list)));
}

TEST(SpeechVoiceLists, ElevenLabsSortsThePersonsOwnVoicesFirst)
{
    FakeService elevenlabs(fakes::SpeechService::ElevenLabs, "QLM_BASE_ELEVENLABS");
    // The "cloned" and "professional" voices count as the person's own and come first, marked
    // "(yours)". Each group is sorted without regard to case, so bob precedes Carol although "C"
    // is the smaller byte. A voice without a name takes its id as the name; an entry without
    // voice_id and the bare "text" are dropped.
    elevenlabs.server.on("GET", "/v1/voices")
        .reply(200, R"j({"voices":[{"voice_id":"z","name":"zed"},{"voice_id":"e","name":"Émile"},)j"
                    R"j({"voice_id":"c","name":"Carol","category":"cloned"},{"voice_id":"noname"},)j"
                    R"j({"voice_id":"a","name":"alice","category":"premade"},{"name":"no id"},)j"
                    R"j({"voice_id":"b","name":"bob","category":"professional"},"text"]})j")
        .reply(200, "not json");
    // Models keep the order of the reply, m2 before m1. A boolean false in can_do_text_to_speech
    // drops "sts", while m3 with the text "no" stays. A missing name falls back on the id.
    elevenlabs.server.on("GET", "/v1/models")
        .reply(200, R"j([{"model_id":"m2","name":"Two"},{"model_id":"sts","can_do_text_to_speech":false},)j"
                    R"j({"model_id":"m1"},{"model_id":"m3","can_do_text_to_speech":"no"}])j")
        .reply(500, "down");
    auto const lists = list_voices(speaking("elevenlabs"), LIST_KEYS);
    ASSERT_TRUE(lists) << lists.error().message();
    // "É" lower-cases to "é", which sorts after every ASCII letter.
    EXPECT_EQ(shown(lists->voices),
        R"j([{"id":"b","name":"bob (yours)"},{"id":"c","name":"Carol (yours)"},{"id":"a","name":"alice"},)j"
        R"j({"id":"noname","name":"noname"},{"id":"z","name":"zed"},{"id":"e","name":"Émile"}])j");
    EXPECT_EQ(json::to_string(json::Value(model_entries(lists->models))),
        R"j([{"id":"m2","name":"Two"},{"id":"m1","name":"m1"},{"id":"m3","name":"m3"}])j");
    auto const requests = elevenlabs.server.requests();
    // One call makes two requests, one for the voices and one for the models, and both must carry
    // the key.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].header("xi-api-key"), "KEY-3");
    EXPECT_EQ(requests[1].header("xi-api-key"), "KEY-3");
    EXPECT_TRUE(requests[0].body.empty());

    // Voices that are not JSON and models refused: both empty, no error, the models still asked.
    auto const empty = list_voices(speaking("elevenlabs"), LIST_KEYS);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->voices.empty());
    EXPECT_TRUE(empty->models.empty());
    // Two calls with two requests each make four; a call that gave up after the unreadable voices
    // would leave three.
    EXPECT_EQ(elevenlabs.server.requests().size(), 4U);
}

TEST(SpeechVoiceLists, ElevenLabsRefusalsAndAModelsRequestThatFails)
{
    FakeService elevenlabs(fakes::SpeechService::ElevenLabs, "QLM_BASE_ELEVENLABS");
    // Four replies for four calls: three refusals, then a good list, so that in the last call the
    // failure can come from the silent models route alone.
    elevenlabs.server.on("GET", "/v1/voices")
        .reply(401, R"j({"detail":{"status":"missing_permissions"}})j")
        .reply(401, "invalid key")
        .reply(500, "oops")
        .reply(200, R"j({"voices":[{"voice_id":"a"}]})j");
    elevenlabs.fake.never_answer("GET", "/v1/models");
    auto const settings = speaking("elevenlabs");
    std::string const expected[] = {
        "The ElevenLabs key may not read voices. On elevenlabs.io, give the key Text to Speech (Access), Voices (Read) "
        "and Models (Access).",
        "ElevenLabs did not accept the key. Check it on elevenlabs.io under Developers › API Keys.",
        "ElevenLabs answered 500 Internal Server Error when asked for its voices.",
    };
    // Each pass uses up one reply. The 401 with the status missing_permissions becomes advice on
    // permissions, the other 401 advice on the key, and the 500 a report of the status without the
    // body "oops".
    for (auto const& message : expected) {
        auto const lists = list_voices(settings, LIST_KEYS);
        ASSERT_FALSE(lists);
        EXPECT_EQ(lists.error().message(), message);
    }
    // The models never come within the limit: the voices are dropped too.
    auto const late = list_voices(settings, LIST_KEYS, 300ms);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().message().starts_with("ElevenLabs could not be reached: ")) << late.error().message();
}

TEST(SpeechVoiceLists, GoogleKeepsEnglishVoicesInOrder)
{
    FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_TTS");
    // Voices are kept when their name begins with "en-" in exactly that case, so "En-US-C" goes
    // along with the German one. The rest are sorted by name, and the gender is lower-cased into
    // the brackets, which stay empty when the reply gives none.
    google.server.on("GET", "/v1/voices")
        .reply(200, R"j({"voices":[{"name":"en-US-B","ssmlGender":"MALE"},{"name":"de-DE-A","ssmlGender":"FEMALE"},)j"
                    R"j({"name":"en-GB-A"},{"name":"En-US-C"},{"name":"en-AU-Z","ssmlGender":"NEUTRAL"}]})j")
        .reply(403, std::string(290, 'x') + "ÄÖÜ" + std::string(40, 'y'))
        .reply(200, "not json");
    auto const lists = list_voices(speaking("google"), LIST_KEYS);
    ASSERT_TRUE(lists) << lists.error().message();
    EXPECT_EQ(shown(lists->voices),
        R"j([{"id":"en-AU-Z","name":"en-AU-Z (neutral)"},{"id":"en-GB-A","name":"en-GB-A ()"},)j"
        R"j({"id":"en-US-B","name":"en-US-B (male)"}])j");
    EXPECT_TRUE(lists->models.empty());
    // Google gets the key in the query, not in a header, which is why the error texts below have
    // to be checked for it.
    EXPECT_EQ(google.server.requests().back().path, "/v1/voices?key=KEY-3");
    auto const refused = list_voices(speaking("google"), LIST_KEYS);
    ASSERT_FALSE(refused);
    // The quoted body is cut after 300 characters, not bytes: 290 "x", 3 umlauts and 7 of the 40
    // "y". In UTF-8 that is 303 bytes, so a cut by bytes would keep fewer "y".
    EXPECT_EQ(refused.error().message(), "Google answered 403 Forbidden: " + std::string(290, 'x') + "ÄÖÜ" + std::string(7, 'y'));
    // Unlike ElevenLabs, a 200 reply that is not JSON is an error here. Its full text must not
    // repeat the key from the request's address.
    auto const not_json = list_voices(speaking("google"), LIST_KEYS);
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().full_text().find("KEY-3"), std::string::npos);
}

TEST(SpeechVoiceLists, MicrosoftAndCartesia)
{
    FakeService microsoft(fakes::SpeechService::Microsoft, "QLM_BASE_AZURE_TTS");
    microsoft.server.on("GET", "/cognitiveservices/voices/list")
        .reply(200, R"j([{"ShortName":"en-US-Zed","DisplayName":"Zed","LocaleName":"English (US)","Gender":"Male"},)j"
                    R"j({"ShortName":"fr-FR-A"},{"ShortName":"en-GB-Amy"}])j")
        .reply(429, "slow down");
    auto settings = speaking("azure");
    // For "azure" the tts_url setting holds a region name, not an address.
    settings.tts_url = "eastus";
    auto const lists = list_voices(settings, LIST_KEYS);
    ASSERT_TRUE(lists) << lists.error().message();
    // The French voice is dropped. The others are not sorted by id, which would put en-GB-Amy
    // first. Without a DisplayName the ShortName serves as the name, and a missing locale and
    // gender leave "(, )".
    EXPECT_EQ(shown(lists->voices),
        R"j([{"id":"en-US-Zed","name":"Zed (English (US), male)"},{"id":"en-GB-Amy","name":"en-GB-Amy (, )"}])j");
    EXPECT_EQ(microsoft.server.requests().back().header("Ocp-Apim-Subscription-Key"), "KEY-3");
    auto const refused = list_voices(settings, LIST_KEYS);
    ASSERT_FALSE(refused);
    // The body "slow down" does not appear in the message, whereas Google's refusal quotes its
    // body.
    EXPECT_EQ(refused.error().message(), "Microsoft answered 429 Too Many Requests when asked for its voices.");

    FakeService cartesia(fakes::SpeechService::Cartesia, "QLM_BASE_CARTESIA");
    // The voices may come under "data" or as a bare array; any other shape tried here gives an
    // empty list and no error. The "next_page" mark is not followed: otherwise the first call
    // would also use up the second reply and list "solo".
    cartesia.server.on("GET", "/voices")
        .reply(200, R"j({"data":[{"id":"2","name":"bea"},{"id":"1","name":"Ann"},{"id":"3"}],"next_page":"x"})j")
        .reply(200, R"j([{"id":"9","name":"solo"}])j")
        .reply(200, R"j({"voices":[]})j")
        .reply(200, "7");
    // The same two models are expected on each pass, whatever the voices reply was.
    std::string const models = R"j([{"id":"sonic-3.5","name":"Sonic 3.5"},{"id":"sonic-3","name":"Sonic 3"}])j";
    // Voices are sorted by name, and a missing name stays empty instead of taking the id, so "3"
    // comes first.
    for (auto const* expected : {R"j([{"id":"3","name":""},{"id":"1","name":"Ann"},{"id":"2","name":"bea"}])j",
             R"j([{"id":"9","name":"solo"}])j", "[]", "[]"}) {
        SCOPED_TRACE(expected);
        auto const listed = list_voices(speaking("cartesia"), LIST_KEYS);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(shown(listed->voices), expected);
        EXPECT_EQ(json::to_string(json::Value(model_entries(listed->models))), models);
    }
    auto const request = cartesia.server.requests().front();
    EXPECT_EQ(request.path, "/voices?limit=100");
    ASSERT_GE(request.headers.size(), 3U);
    std::vector<std::string> names;
    // Picks out the headers that matter, so others that the request carries cannot upset the
    // comparison. Since the result is a vector, the order in which these three were sent counts
    // too.
    for (auto const& [name, value] : request.headers)
        if (name == "Cartesia-Version" || name == "Authorization" || name == "X-API-Key")
            names.push_back(name + ": " + value);
    EXPECT_EQ(names, (std::vector<std::string> {"Cartesia-Version: 2026-03-01", "Authorization: Bearer KEY-3", "X-API-Key: KEY-3"}));
}

TEST(SpeechVoiceLists, FixedListsAskNobody)
{
    FakeService deepgram(fakes::SpeechService::Deepgram, "QLM_BASE_DEEPGRAM");
    config::SpeechConfig settings;
    settings.tts_kind = "deepgram";
    // No secrets are passed and no key is set: a built-in list must not depend on either.
    auto const aura = list_voices(settings, {});
    ASSERT_TRUE(aura);
    ASSERT_EQ(aura->voices.size(), 6U);
    EXPECT_EQ(aura->voices[0], (VoiceEntry {"aura-2-thalia-en", "Thalia"}));
    EXPECT_EQ(aura->voices[5], (VoiceEntry {"aura-2-asteria-en", "Asteria"}));
    EXPECT_TRUE(aura->models.empty());
    EXPECT_TRUE(deepgram.server.requests().empty());

    settings.tts_kind = "openai-compat";
    auto const openai = list_voices(settings, {});
    ASSERT_TRUE(openai);
    ASSERT_EQ(openai->voices.size(), 11U);
    EXPECT_EQ(openai->voices[0], (VoiceEntry {"alloy", "Alloy"}));
    EXPECT_EQ(json::to_string(json::Value(model_entries(openai->models))),
        R"j([{"id":"gpt-4o-mini-tts","name":"gpt-4o-mini-tts"},{"id":"tts-1","name":"tts-1"},{"id":"tts-1-hd","name":"tts-1-hd"}])j");
    // The host is api.groq.com.localhost, not api.groq.com itself, yet it switches the same
    // "openai-compat" kind to the Groq voices and models.
    settings.tts_url = "http://api.groq.com.localhost:1/openai/v1";
    auto const groq = list_voices(settings, {});
    ASSERT_TRUE(groq);
    ASSERT_EQ(groq->voices.size(), 6U);
    EXPECT_EQ(groq->voices[0], (VoiceEntry {"autumn", "Autumn"}));
    EXPECT_EQ(json::to_string(json::Value(model_entries(groq->models))),
        R"j([{"id":"canopylabs/orpheus-v1-english","name":"Orpheus (English)"},)j"
        R"j({"id":"canopylabs/orpheus-arabic-saudi","name":"Orpheus (Arabic, Saudi)"}])j");

    // A kind without a list is not an error: the call succeeds with both lists empty, even with
    // the address above still set.
    for (auto const* kind : {"engine", "other", ""}) {
        settings.tts_kind = kind;
        auto const none = list_voices(settings, {});
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->voices.empty() && none->models.empty());
    }
    // No kind at all is treated like an unknown one.
    settings.tts_kind.reset();
    EXPECT_TRUE(list_voices(settings, {})->voices.empty());
}

TEST(SpeechVoiceLists, KeysAndRegionsBeforeAnyRequest)
{
    FakeService microsoft(fakes::SpeechService::Microsoft, "QLM_BASE_AZURE_TTS");
    // Builds settings from just the three values that these checks look at; std::nullopt leaves a
    // setting unset.
    auto const with = [](char const* kind, std::optional<std::string> secret, std::optional<std::string> url) {
        config::SpeechConfig settings;
        settings.tts_kind = kind;
        settings.tts_secret = std::move(secret);
        settings.tts_url = std::move(url);
        return settings;
    };
    // The key is checked before the region: "azure" with neither gets the key message, and only
    // with "k" as key does the region count. An empty region and one with a dot are both refused.
    // "secret:none" matches nothing in LIST_KEYS and so counts as no key.
    struct Case {
        config::SpeechConfig settings;
        char const* message;
    } const cases[] = {
        {with("elevenlabs", std::nullopt, std::nullopt), "Enter your ElevenLabs key and save it first."},
        {with("google", "secret:none", std::nullopt), "Paste your Google Cloud key first."},
        {with("azure", std::nullopt, std::nullopt), "Paste your Microsoft key first."},
        {with("azure", "k", ""), "Type your Microsoft Speech region first, such as eastus."},
        {with("azure", "k", "a.b"), "Type your Microsoft Speech region first, such as eastus."},
        {with("cartesia", std::nullopt, std::nullopt), "Paste your Cartesia key first."},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.message);
        auto const lists = list_voices(test.settings, LIST_KEYS);
        ASSERT_FALSE(lists);
        EXPECT_EQ(lists.error().message(), test.message);
    }
    EXPECT_TRUE(microsoft.server.requests().empty());
}

TEST(SpeechVoiceLists, EachRequestHasItsLimit)
{
    FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_TTS");
    google.fake.never_answer("GET", "/v1/voices");
    auto const lists = list_voices(speaking("google"), LIST_KEYS, 200ms);
    ASSERT_FALSE(lists);
    // The error keeps its Timeout kind, so a caller can tell a slow service from a refusal.
    EXPECT_TRUE(lists.error().is(ErrorKind::Timeout)) << lists.error().message();
    EXPECT_EQ(lists.error().full_text().find("KEY-3"), std::string::npos);
}

} // namespace
} // namespace qlm::speech
