/*
 * Checks the requests that speak() and transcribe() send and how they read the answers, by running
 * them against HTTP servers on this machine. A speaking test loads its fake service with real
 * audio, calls say(), compares what comes back with the fixture, and then reads the last recorded
 * request for its path, headers and body. The audio is made once per suite and shared through
 * static members, so it must exist before a test body uses it. Failures are compared by their
 * exact message. The last test plays the engine itself, which hands over speech through a file
 * rather than in its reply.
 */
#include "core/speech/speech.hpp"

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/process/process.hpp"
#include "tests/unit/speech/speech_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qlm::speech {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::speaking;
using testing::no_engine;

// The settings made by speaking() name this entry as "secret:tts_api_key", so a request that
// carries KEY-2 proves the name was looked up here and not sent as it stands.
config::Secrets const KEYS {{"tts_api_key", "KEY-2"}};

// The voice comes before the text here, the reverse of speak(), because most cases vary only the
// voice. Leaving it out passes nullopt, which lets the stored voice or the service's default
// apply; an empty string is a different input and is tested as such. The engine passed along is a
// dummy address, so these tests must not depend on an engine.
Result<SpokenAudio> say(config::SpeechConfig const& settings, std::optional<std::string> voice = std::nullopt,
    std::string_view text = "Hello")
{
    return speak(text, voice, settings, KEYS, no_engine());
}

// Returns the duration soxi prints, in seconds and as trimmed text, so two files are compared as
// strings without rounding. An empty result means soxi could not run or rejected the file; a
// caller has to check for that, since two failures would compare as equal.
std::string sox_length(std::filesystem::path const& file)
{
    ProcessOptions options;
    options.program = "soxi";
    options.args = {"-D", file.string()};
    auto const ran = Process::run(options, {.time_limit = 60s});
    return ran && ran->status.success() ? std::string(text::trim(ran->stdout_bytes)) : std::string();
}

// Spoken audio made by Debian's espeak-ng, as MP3 through sox, made once for the suite.
class SpeechSpeaking : public ::testing::Test {
protected:
    // ASSERT_TRUE returns from this function when a tool is missing or fails, which leaves both
    // strings empty. The files are read only after spoken_fixtures() has finished with all of its
    // conversions.
    static void SetUpTestSuite()
    {
        // Held by a raw pointer so that the folder outlives the single tests and goes at a fixed
        // point, in TearDownTestSuite. The tests write their returned audio into it as well.
        s_folder = new test_support::TempDir();
        ASSERT_TRUE(testing::spoken_fixtures(s_folder->path(), "the weather is fine today"));
        auto const mp3 = s_folder->path() / "said.mp3";
        auto const said = s_folder->path() / "said.wav";
        s_mp3 = test_support::get(mp3);
        s_wav = test_support::get(said);
    }
    static void TearDownTestSuite() { delete s_folder; }

    // The audio as it came back is the fixture's, as sox reads it too.
    static void expect_fixture(SpokenAudio const& audio, std::string const& fixture, char const* type)
    {
        EXPECT_EQ(audio.content_type, type);
        // Compared with == inside ASSERT_TRUE so that a mismatch prints two sizes instead of the
        // binary audio. A failure here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(audio.bytes == fixture) << audio.bytes.size() << " bytes, not the fixture's " << fixture.size();
        // The extension follows the fixture that was passed, because sox goes by it to choose the
        // format. A further fixture would need its own branch here and in the length check below.
        auto const back = s_folder->path() / (std::string("back.") + (fixture == s_mp3 ? "mp3" : "wav"));
        test_support::put(back, audio.bytes);
        auto const length = sox_length(back);
        // Without this check, a soxi that fails on both files would give two empty strings and the
        // next comparison would pass.
        EXPECT_FALSE(length.empty());
        EXPECT_EQ(length, sox_length(s_folder->path() / (fixture == s_mp3 ? "said.mp3" : "said.wav")));
    }

    static inline test_support::TempDir* s_folder = nullptr;
    static inline std::string s_mp3;
    static inline std::string s_wav;
};

TEST_F(SpeechSpeaking, MicrosoftGetsSsmlWithItsValuesEscaped)
{
    // Stops early when the suite's setup produced no audio, since comparing empty with empty would
    // prove nothing.
    ASSERT_FALSE(s_mp3.empty());
    FakeService microsoft(fakes::SpeechService::Microsoft, "QLM_BASE_AZURE_TTS");
    microsoft.fake.audio(s_mp3);
    auto settings = speaking("azure");
    // For this service the setting holds a region, not an address. It becomes the first label of
    // the host, which is why the Host header is expected as westeurope.localhost with the fake's
    // port.
    settings.tts_url = "westeurope";
    // The locale is taken from the first two dash-separated parts of the voice: de-DE-KatjaNeural
    // gives de-DE, while narrator has no dash and is used whole. Locale and voice stand inside
    // single-quoted attributes, so quotes are escaped there; in the spoken text only &, < and >
    // need it, and quotes stay as they are.
    struct Case {
        char const* name;
        std::optional<std::string> voice;
        char const* text;
        char const* body;
    } const cases[] = {
        {"defaults", std::nullopt, "a & b",
            "<speak version='1.0' xml:lang='en-US'><voice name='en-US-JennyNeural'>a &amp; b</voice></speak>"},
        {"entities are escaped again, quotes of the text kept", "de-DE-KatjaNeural", "&amp; <b> \"q\" 'a'",
            "<speak version='1.0' xml:lang='de-DE'><voice name='de-DE-KatjaNeural'>&amp;amp; &lt;b&gt; \"q\" 'a'</voice>"
            "</speak>"},
        {"a voice cannot leave its attribute", "en-US-x' onload='&<\"", "hi",
            "<speak version='1.0' xml:lang='en-US'><voice name='en-US-x&apos; onload=&apos;&amp;&lt;&quot;'>hi</voice>"
            "</speak>"},
        {"a voice without a dash is its own locale", "narrator", "hi",
            "<speak version='1.0' xml:lang='narrator'><voice name='narrator'>hi</voice></speak>"},
        {"a locale with a quote is escaped too", "e'n-US-Jenny", "hi",
            "<speak version='1.0' xml:lang='e&apos;n-US'><voice name='e&apos;n-US-Jenny'>hi</voice></speak>"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const audio = say(settings, test.voice, test.text);
        ASSERT_TRUE(audio) << audio.error().message();
        // The fake keeps its requests in order, so the last one belongs to the say() just made. It
        // has to be read before the next call.
        auto const request = microsoft.server.requests().back();
        EXPECT_EQ(request.body, test.body);
        EXPECT_EQ(request.path, "/cognitiveservices/v1");
        EXPECT_EQ(request.header("host"), fmt::format("westeurope.localhost:{}", microsoft.server.port()));
        EXPECT_EQ(request.header("Ocp-Apim-Subscription-Key"), "KEY-2");
        EXPECT_EQ(request.header("content-type"), "application/ssml+xml");
        EXPECT_EQ(request.header("X-Microsoft-OutputFormat"), "audio-24khz-48kbitrate-mono-mp3");
        EXPECT_EQ(request.header("user-agent"), "quillmere");
    }
    // The temporary result lives until the whole statement ends, so the reference passed to the
    // helper stays valid.
    expect_fixture(*say(settings), s_mp3, "audio/mpeg");
}

TEST_F(SpeechSpeaking, GoogleAnswersInBase64)
{
    FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_TTS");
    google.fake.audio(s_mp3);
    auto const audio = say(speaking("google"), "en-GB-Neural2-B", "Good \"day\"");
    ASSERT_TRUE(audio) << audio.error().message();
    expect_fixture(*audio, s_mp3, "audio/mpeg");
    auto const request = google.server.requests().back();
    // This service takes the key in the query rather than in a header, which is why the error text
    // is searched for the key further down.
    EXPECT_EQ(request.path, "/v1/text:synthesize?key=KEY-2");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The language code comes from the front of the voice name, en-GB-Neural2-B giving en-GB. The
    // bodies are compared as whole strings, so the order of the JSON keys counts too.
    EXPECT_EQ(request.body,
        R"({"audioConfig":{"audioEncoding":"MP3"},"input":{"text":"Good \"day\""},)"
        R"("voice":{"languageCode":"en-GB","name":"en-GB-Neural2-B"}})");

    // Later answers as the test scripts them: no "audioContent", one that is not Base64, no JSON.
    google.server.on("POST", "/v1/text:synthesize")
        .reply(200, R"({"other":1})")
        .reply(200, R"({"audioContent":"not base64!"})")
        .reply(200, "not json");
    auto const settings = speaking("google");
    // The three scripted replies are used up in order, one per say(), so the calls below must keep
    // this order. An answer without "audioContent" counts as success with no bytes; the bad Base64
    // and the non-JSON answer are both errors.
    auto const empty = say(settings);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes.empty());
    EXPECT_EQ(empty->content_type, "audio/mpeg");
    EXPECT_EQ(google.server.requests().back().body,
        R"({"audioConfig":{"audioEncoding":"MP3"},"input":{"text":"Hello"},"voice":{"languageCode":"en-US","name":"en-US-Neural2-F"}})");
    EXPECT_FALSE(say(settings));
    auto const not_json = say(settings);
    ASSERT_FALSE(not_json);
    // An error that quoted the request address would carry the key with it, so the full text is
    // checked and not just the short message.
    EXPECT_EQ(not_json.error().full_text().find("KEY-2"), std::string::npos);
}

TEST_F(SpeechSpeaking, DeepgramSpeaksWithAuraVoicesOnly)
{
    FakeService deepgram(fakes::SpeechService::Deepgram, "QLM_BASE_DEEPGRAM");
    deepgram.fake.audio(s_mp3);
    // The voice passed in comes first, then the stored one, then the default aura-2-thalia-en; an
    // empty voice counts as none. A name from another service, such as alloy, falls back to the
    // default instead of being sent. In the encoded case the space becomes %20 and & becomes %26,
    // so the name cannot start a second query parameter.
    struct Case {
        char const* name;
        std::optional<std::string> voice;
        std::optional<std::string> stored;
        char const* path;
    } const cases[] = {
        {"none", std::nullopt, std::nullopt, "/v1/speak?model=aura-2-thalia-en"},
        {"an OpenAI voice", "alloy", std::nullopt, "/v1/speak?model=aura-2-thalia-en"},
        {"an aura voice", "aura-asteria-en", "alloy", "/v1/speak?model=aura-asteria-en"},
        {"an empty voice takes the stored one", "", "aura-2-helena-en", "/v1/speak?model=aura-2-helena-en"},
        {"encoded into the query", "aura x&y", std::nullopt, "/v1/speak?model=aura%20x%26y"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto settings = speaking("deepgram");
        settings.tts_voice = test.stored;
        auto const audio = say(settings, test.voice);
        ASSERT_TRUE(audio) << audio.error().message();
        expect_fixture(*audio, s_mp3, "audio/mpeg");
        auto const request = deepgram.server.requests().back();
        EXPECT_EQ(request.path, test.path);
        EXPECT_EQ(request.header("authorization"), "Token KEY-2");
        EXPECT_EQ(request.body, R"({"text":"Hello"})");
    }
}

TEST_F(SpeechSpeaking, CartesiaAndElevenLabsNeedAVoice)
{
    FakeService cartesia(fakes::SpeechService::Cartesia, "QLM_BASE_CARTESIA");
    cartesia.fake.audio(s_mp3);
    auto settings = speaking("cartesia");
    // An empty model gives this service's default, sonic-3.5, in the body below. ElevenLabs treats
    // the same setting differently.
    settings.tts_model = "";
    auto const audio = say(settings, "voice-1");
    ASSERT_TRUE(audio) << audio.error().message();
    expect_fixture(*audio, s_mp3, "audio/mpeg");
    auto const request = cartesia.server.requests().back();
    EXPECT_EQ(request.header("Cartesia-Version"), "2026-03-01");
    EXPECT_EQ(request.header("authorization"), "Bearer KEY-2");
    EXPECT_EQ(request.header("X-API-Key"), "KEY-2");
    EXPECT_EQ(request.body,
        R"({"model_id":"sonic-3.5","output_format":{"bit_rate":128000,"container":"mp3","sample_rate":44100},)"
        R"("transcript":"Hello","voice":{"id":"voice-1","mode":"id"}})");

    FakeService elevenlabs(fakes::SpeechService::ElevenLabs, "QLM_BASE_ELEVENLABS");
    elevenlabs.fake.audio(s_mp3);
    auto eleven = speaking("elevenlabs");
    eleven.tts_model = "";
    // The voice id is one segment of the path, so its slash, space and question mark must arrive
    // as %2F, %20 and %3F; left raw, they would change the path or begin the query early.
    eleven.tts_voice = "v/1 ?";
    auto const spoken = say(eleven);
    ASSERT_TRUE(spoken) << spoken.error().message();
    expect_fixture(*spoken, s_mp3, "audio/mpeg");
    auto const sent = elevenlabs.server.requests().back();
    EXPECT_EQ(sent.path, "/v1/text-to-speech/v%2F1%20%3F?output_format=mp3_44100_128");
    EXPECT_EQ(sent.header("xi-api-key"), "KEY-2");
    EXPECT_EQ(sent.body, R"({"model_id":"","text":"Hello"})");
    // Only an unset model brings in the default. The empty string set before was sent on as
    // "model_id":"", so unset and empty must stay distinct in the settings.
    eleven.tts_model.reset();
    ASSERT_TRUE(say(eleven));
    EXPECT_EQ(elevenlabs.server.requests().back().body, R"({"model_id":"eleven_multilingual_v2","text":"Hello"})");
}

TEST_F(SpeechSpeaking, OpenAiProtocolServersNameTheirAudioType)
{
    // No environment variable is needed here, as the server's address comes straight from tts_url.
    fakes::FakeSpeechService service(fakes::SpeechService::OpenAi);
    // The fake labels its audio audio/x-wav, yet the result is expected as audio/wav, so the type
    // is normalised on the way back.
    service.audio(s_wav, "audio/x-wav");
    auto& server = service.server();
    // This route gives the second call MP3 bytes with no type named in the reply, and the result
    // must still come out as audio/mpeg.
    server.on("POST", "/openai/v1/audio/speech").reply(200, s_mp3);
    config::SpeechConfig settings;
    settings.tts_kind = "openai-compat";
    settings.tts_url = server.url("/");
    auto const wav = say(settings);
    ASSERT_TRUE(wav) << wav.error().message();
    expect_fixture(*wav, s_wav, "audio/wav");
    auto const first = server.requests().back();
    EXPECT_EQ(first.body, R"({"input":"Hello","model":"tts-1","response_format":"mp3","voice":"alloy"})");
    // With no secret set the header must be absent altogether, not sent with an empty token.
    EXPECT_FALSE(first.header("authorization"));

    // The address already ends in /v1/, and the request path below shows that neither the version
    // nor the slash is doubled. Empty model and voice are sent as empty here, while unset ones
    // gave tts-1 and alloy in the first request.
    settings.tts_url = server.url("/openai/v1/");
    settings.tts_model = "";
    settings.tts_voice = "";
    settings.tts_secret = "secret:tts_api_key";
    auto const mp3 = say(settings);
    ASSERT_TRUE(mp3) << mp3.error().message();
    expect_fixture(*mp3, s_mp3, "audio/mpeg");
    auto const second = server.requests().back();
    EXPECT_EQ(second.path, "/openai/v1/audio/speech");
    EXPECT_EQ(second.body, R"({"input":"Hello","model":"","response_format":"mp3","voice":""})");
    EXPECT_EQ(second.header("authorization"), "Bearer KEY-2");
}

TEST_F(SpeechSpeaking, RefusalsAndSettingsMessages)
{
    FakeService cartesia(fakes::SpeechService::Cartesia, "QLM_BASE_CARTESIA");
    // The expected message is built from the service's name, the status with its reason phrase,
    // and the text of the refusal.
    cartesia.fake.refuse("POST", "/tts/bytes", 402, "no credit");
    auto const refused = say(speaking("cartesia"), "v");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cartesia answered 402 Payment Required: no credit");

    // A null kind leaves tts_kind unset, which is a separate case from an empty one. The secret
    // "k" has no "secret:" prefix and still passes the key check, since the cases using it fail on
    // a later setting; "secret:none" names an entry that KEYS lacks and so counts as not stored.
    auto const with = [](char const* kind, std::optional<std::string> secret, std::optional<std::string> url) {
        config::SpeechConfig settings;
        if (kind != nullptr)
            settings.tts_kind = kind;
        settings.tts_secret = std::move(secret);
        settings.tts_url = std::move(url);
        return settings;
    };
    std::string const not_set_up = "Speaking is not set up yet. Choose how it works in Settings › Voice.";
    // The rows also fix the order of the checks: kind first, then key, then region or voice. With
    // both key and voice missing, Cartesia reports the key. The region must be a plain name
    // because it becomes part of the host; a value such as evil.example/# would end the host early
    // and send the key elsewhere.
    struct Case {
        char const* name;
        config::SpeechConfig settings;
        std::string message;
    } const cases[] = {
        {"no kind", with(nullptr, "k", "x"), not_set_up},
        {"empty", with("", "k", "x"), not_set_up},
        {"openai is no kind", with("openai", "k", "x"), not_set_up},
        {"Microsoft without a key", with("azure", std::nullopt, "eastus"),
            "The Microsoft key is not stored. Paste it in Settings › Voice."},
        {"Microsoft without a region", with("azure", "k", ""),
            "Type your Microsoft Speech region (such as eastus) in Settings › Voice."},
        {"Microsoft with a host for a region", with("azure", "k", "evil.example/#"),
            "Type your Microsoft Speech region (such as eastus) in Settings › Voice."},
        {"Google without a key", with("google", "secret:none", std::nullopt),
            "The Google Cloud key is not stored. Paste it in Settings › Voice."},
        {"Deepgram without a key", with("deepgram", std::nullopt, std::nullopt),
            "The Deepgram key is not stored. Paste it in Settings › Voice."},
        {"Cartesia: the key before the voice", with("cartesia", std::nullopt, std::nullopt),
            "The Cartesia key is not stored. Paste it in Settings › Voice."},
        {"Cartesia without a voice", with("cartesia", "k", std::nullopt), "Pick a Cartesia voice in Settings › Voice."},
        {"ElevenLabs without a key", with("elevenlabs", std::nullopt, std::nullopt), "ElevenLabs key is not stored"},
        {"ElevenLabs without a voice", with("elevenlabs", "k", std::nullopt),
            "no ElevenLabs voice id set (agent voice or default voice)"},
        {"a server without an address", with("openai-compat", "k", std::nullopt), "no speech server URL set"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const audio = say(test.settings);
        ASSERT_FALSE(audio);
        // Comparing the exact message also tells a settings error from a failed connection, which
        // would be an error too but with other words.
        EXPECT_EQ(audio.error().message(), test.message);
    }
}

} // namespace
} // namespace qlm::speech

namespace qlm::speech {
namespace {

// The engine's side as a stand-in on 127.0.0.1 that writes where it is told.
TEST(SpeechEngineRequests, TheEngineIsAskedWithItsTokenAndItsAnswersRead)
{
    test_support::TempDir temp;
    // Must be set before speak() runs, because the name of the output file is chosen under this
    // folder; the parent path is checked below.
    test_support::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    fakes::FakeHttpServer engine;
    // The first /tts call gets the handler, the second the 404. The handler acts as the engine
    // would: it writes the audio to the path given in "out" while the request is still open, then
    // answers with a status and body that would look like a failure on their own.
    engine.on("POST", "/tts")
        .handle([](fakes::RecordedRequest const& request) {
            auto const body = json::parse(request.body);
            test_support::put(std::string((*body)["out"].as_string().value_or("")), "RIFF spoken");
            return fakes::FakeReply {500, "not json"};
        })
        .reply(404, R"({"error":"the voice is not installed"})");
    // Three answers for the three transcribe() calls, in order. They show that the body decides
    // and not the status: text with a 500 is a success, a 200 that is not JSON gives empty text,
    // and an "error" with a 201 is a failure.
    engine.on_prefix("POST", "/stt").reply(500, R"({"text":"kept"})").reply(200, "not json").reply(201, R"({"error":"busy"})");
    EngineAccess const access {engine.url(), "tok-9"};

    config::SpeechConfig settings;
    settings.tts_kind = "engine";
    settings.stt_kind = "engine";
    // The space and & check the encoding of the query: the path must read model=large%20v3%26x.
    settings.stt_model = "large v3&x";
    // Not JSON: the file is still the audio, and it is gone afterwards.
    auto const audio = speak("Hi", std::nullopt, settings, {}, access);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->bytes, "RIFF spoken");
    EXPECT_EQ(audio->content_type, "audio/wav");
    auto const told = engine.requests().back();
    EXPECT_EQ(told.header("x-qlm-engine-token"), "tok-9");
    auto const body = json::parse(told.body);
    ASSERT_TRUE(body);
    auto const out = std::string((*body)["out"].as_string().value_or(""));
    EXPECT_TRUE(std::filesystem::path(out).filename().string().starts_with("qlm-tts-")) << out;
    EXPECT_TRUE(out.ends_with(".wav"));
    EXPECT_EQ(std::filesystem::path(out).parent_path(), temp.path());
    // Neither the call nor the settings give a voice, so this is the engine's default.
    EXPECT_EQ((*body)["voice"], json::Value("af_heart"));
    // The audio was already read into the result, so removing the file loses nothing. A file left
    // behind would pile up in the temporary folder with each sentence spoken.
    EXPECT_TRUE(test_support::names_in(temp.path()).empty());
    // An "error" text is the failure whatever the status.
    auto const refused = speak("Hi", std::nullopt, settings, {}, access);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the voice is not installed");

    // The bytes go out as the raw request body and the second value as its content type, as the
    // checks on the recorded request show.
    Recording const recording {"webm", "audio/webm", "speech.webm"};
    auto const kept = transcribe(recording, settings, {}, access);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, "kept");
    auto const heard = engine.requests().back();
    EXPECT_EQ(heard.path, "/stt?model=large%20v3%26x");
    EXPECT_EQ(heard.header("x-qlm-engine-token"), "tok-9");
    EXPECT_EQ(heard.header("content-type"), "audio/webm");
    EXPECT_EQ(heard.body, "webm");
    auto const not_json = transcribe(recording, settings, {}, access);
    ASSERT_TRUE(not_json);
    EXPECT_EQ(*not_json, "");
    auto const busy = transcribe(recording, settings, {}, access);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "busy");
}

} // namespace
} // namespace qlm::speech
