/*
 * Sends recordings through transcribe to fake services on this machine and compares both sides:
 * the request each service received and the text or error the caller gets. The cloud services are
 * redirected by an environment variable given to FakeService, while servers with an address of
 * their own get the fake's through stt_url. The helper hearing builds settings whose key is a
 * reference, and hear resolves it from SECRETS. Replies set on a fake are used in order, one for
 * each call. Settings that are incomplete must fail before any request leaves.
 */
#include "core/speech/speech.hpp"

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/unit/speech/speech_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qlm::speech {
namespace {

using testing::FakeService;
using testing::no_engine;
using testing::wav_of;

// Has to stay above RECORDING, which is built from it: globals in one file are initialised in the
// order they are written.
std::string const SAMPLES(64, '\x11');
// The rate of 48000 returns in the expected headers and bodies, so changing it here means changing
// it there.
std::string const RECORDING = wav_of(SAMPLES, 48000);

config::Secrets const SECRETS {{"stt_api_key", "KEY-1"}};

// Type and name are only labels here: nothing makes them agree with the bytes, and several tests
// use that to send bytes that are no WAV.
Result<std::string> hear(config::SpeechConfig const& settings, std::string_view bytes = RECORDING,
    std::string_view type = "audio/wav", std::string_view name = "speech.wav")
{
    return transcribe({bytes, type, name}, settings, SECRETS, no_engine());
}

// The key is a reference and not the key itself, so finding "KEY-1" in a request proves that it
// was looked up.
config::SpeechConfig hearing(char const* kind)
{
    config::SpeechConfig settings;
    settings.stt_kind = kind;
    settings.stt_secret = "secret:stt_api_key";
    return settings;
}

TEST(SpeechHearing, MicrosoftGetsTheWholeRecordingAtItsRate)
{
    FakeService microsoft(fakes::SpeechService::Microsoft, "QLM_BASE_AZURE_STT");
    microsoft.fake.heard("  Hello there.\n");
    auto settings = hearing("azure");
    // For this service the address setting holds a region, which becomes the first part of the
    // host name, as the host header below shows.
    settings.stt_url = "eastus";
    // The model setting holds the language here, and an empty one falls back to en-US in the
    // query.
    settings.stt_model = "";
    auto const text = hear(settings);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Hello there.");
    auto const requests = microsoft.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/speech/recognition/conversation/cognitiveservices/v1?language=en-US");
    EXPECT_EQ(requests[0].header("host"), fmt::format("eastus.localhost:{}", microsoft.server.port()));
    EXPECT_EQ(requests[0].header("Ocp-Apim-Subscription-Key"), "KEY-1");
    EXPECT_EQ(requests[0].header("content-type"), "audio/wav; codecs=audio/pcm; samplerate=48000");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    // The header must be absent altogether, not merely empty.
    EXPECT_FALSE(requests[0].header("user-agent"));
    EXPECT_EQ(requests[0].body, RECORDING);

    // A language is percent-encoded into the query.
    settings.stt_model = "de DE&x";
    ASSERT_TRUE(hear(settings));
    EXPECT_EQ(microsoft.server.requests().back().path,
        "/speech/recognition/conversation/cognitiveservices/v1?language=de%20DE%26x");
}

TEST(SpeechHearing, GoogleGetsOnlyTheSamplesInBase64)
{
    FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_STT");
    // The route is registered without the query, although the key arrives in it. The middle result
    // has no alternatives and is passed over, so "hello" and "world " are joined by a single space
    // and the end is trimmed.
    google.server.on("POST", "/v1/speech:recognize")
        .reply(200, R"({"results":[{"alternatives":[{"transcript":"hello"}]},{"alternatives":[]},)"
                    R"({"alternatives":[{"transcript":"world "}]}]})")
        .reply(200, "{}");
    auto settings = hearing("google");
    auto const text = hear(settings);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "hello world");
    auto const requests = google.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/v1/speech:recognize?key=KEY-1");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The body is compared as text, so the order of its fields counts as well. The content is the
    // 64 sample bytes alone, without the WAV header; the rate is sent in its own field because the
    // header that held it is gone.
    EXPECT_EQ(requests[0].body,
        R"({"audio":{"content":")" + encoding::base64_encode(SAMPLES)
            + R"("},"config":{"enableAutomaticPunctuation":true,"encoding":"LINEAR16","languageCode":"en-US","sampleRateHertz":48000}})");
    // No results: an empty text.
    auto const none = hear(settings);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST(SpeechHearing, DeepgramGetsTheRecordingAsItCame)
{
    FakeService deepgram(fakes::SpeechService::Deepgram, "QLM_BASE_DEEPGRAM");
    // Begins with a no-break space, two bytes in UTF-8. Trimming that knew only ASCII spaces would
    // leave it in the text.
    deepgram.fake.heard("\u00a0spoken words ");
    auto settings = hearing("deepgram");
    settings.stt_model = "";
    // These bytes are no WAV and still go out, since this service takes other formats. The content
    // type keeps its codecs parameter.
    auto const text = hear(settings, "not a wav at all", "audio/webm;codecs=opus");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "spoken words");
    // The slash has to be encoded too: "nova 2/x" arrives as nova%202%2Fx.
    settings.stt_model = "nova 2/x";
    ASSERT_TRUE(hear(settings, "webm", "audio/webm"));
    auto const requests = deepgram.server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].path, "/v1/listen?model=nova-3&smart_format=true");
    EXPECT_EQ(requests[0].header("authorization"), "Token KEY-1");
    EXPECT_EQ(requests[0].header("content-type"), "audio/webm;codecs=opus");
    EXPECT_EQ(requests[0].body, "not a wav at all");
    EXPECT_EQ(requests[1].path, "/v1/listen?model=nova%202%2Fx&smart_format=true");
}

// The form the OpenAI-protocol servers get, with the boundary the request names.
std::string form(fakes::RecordedRequest const& request, bool with_model, std::string const& model)
{
    // The boundary is read from the request, so the expected form can be compared byte for byte
    // without knowing it beforehand. "boundary=" is nine characters long, hence the 9.
    auto const type = request.header("content-type").value_or("");
    auto const boundary = type.substr(type.find("boundary=") + 9);
    std::string body = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                                   "Content-Type: audio/wav\r\n\r\n{}\r\n",
        boundary, RECORDING);
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n", boundary);
    // The model field comes last, and with_model tells a field that is left out from one that is
    // sent empty.
    if (with_model)
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n{}\r\n", boundary, model);
    return body + fmt::format("--{}--\r\n", boundary);
}

TEST(SpeechHearing, OpenAiProtocolServersGetAForm)
{
    fakes::FakeSpeechService service(fakes::SpeechService::OpenAi);
    service.heard(" heard ");
    auto& server = service.server();
    // An address may end in slashes or already in /v1: "/openai/v1/" does not get a second /v1,
    // and "/x//" loses both slashes before /v1 is added. An unset model becomes whisper-1, an
    // empty one is sent as it is, and the whisper server is sent none.
    struct Case {
        char const* name;
        char const* kind;
        std::string url;
        std::optional<std::string> model;
        bool keyed;
        char const* path;
        bool with_model;
        char const* sent_model;
    } const cases[] = {
        {"defaults", "openai-compat", server.url(), std::nullopt, false, "/v1/audio/transcriptions", true, "whisper-1"},
        {"a base ending /v1/", "openai-compat", server.url("/openai/v1/"), "whisper-large-v3", true,
            "/openai/v1/audio/transcriptions", true, "whisper-large-v3"},
        {"an empty model is sent", "openai-compat", server.url("/x//"), "", true, "/x/v1/audio/transcriptions", true, ""},
        {"whisper server", "whisper-server", server.url("/"), "ignored", false, "/inference", false, ""},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        config::SpeechConfig settings;
        settings.stt_kind = test.kind;
        settings.stt_url = test.url;
        settings.stt_model = test.model;
        // An empty string is a key of no characters, which differs from leaving the setting unset.
        if (test.keyed)
            settings.stt_secret = "";
        auto const text = hear(settings);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, "heard");
        // One server takes the requests of all cases, so the newest is the one this case made.
        auto const request = server.requests().back();
        EXPECT_EQ(request.path, test.path);
        EXPECT_EQ(request.body, form(request, test.with_model, test.sent_model));
        // An empty key still makes the header ("Bearer ", its trailing space not part of a field's
        // value on the wire); no key setting makes none.
        EXPECT_EQ(request.header("authorization"), test.keyed ? std::optional<std::string>("Bearer") : std::nullopt);
    }
}

TEST(SpeechHearing, RefusalsNameTheServiceAndTheStatus)
{
    // Three calls use up three replies: a known status, one without a standard name, and a success
    // whose body cannot be parsed. The last must be an error as well, not an empty text.
    FakeService deepgram(fakes::SpeechService::Deepgram, "QLM_BASE_DEEPGRAM");
    deepgram.server.on("POST", "/v1/listen")
        .reply(401, "bad key")
        .reply(599, "odd")
        .reply(200, "<html>not json</html>");
    auto const settings = hearing("deepgram");
    auto const refused = hear(settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Deepgram answered 401 Unauthorized: bad key");
    auto const odd = hear(settings);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "Deepgram answered 599 <unknown status code>: odd");
    auto const not_json = hear(settings);
    ASSERT_FALSE(not_json);
    EXPECT_FALSE(not_json.error().message().empty());

    fakes::FakeSpeechService service(fakes::SpeechService::OpenAi);
    service.refuse("POST", "/v1/audio/transcriptions", 500, "down");
    auto& server = service.server();
    // No key is set, so the failure comes from the server's status and not from a missing key. The
    // message names a "transcription server" because a typed address has no service name.
    config::SpeechConfig compat;
    compat.stt_kind = "openai-compat";
    compat.stt_url = server.url();
    auto const down = hear(compat);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "transcription server answered 500 Internal Server Error: down");
}

// Google's key travels in the address of the request, so an error that quoted the address would
// show it. The full text is searched and not only the message, because the causes behind an error
// could carry it too.
TEST(SpeechHearing, TheGoogleKeyIsInNoError)
{
    config::Secrets const secrets {{"stt_api_key", "SEKRET-KEY"}};
    auto settings = hearing("google");
    {
        // Lives only in this block, so the fake is gone before the unreachable address is set
        // below.
        FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_STT");
        google.server.on("POST", "/v1/speech:recognize").reply(403, "no").reply(200, "not json");
        // The first pass meets the 403 and the second a success that is not JSON, two different
        // ways to fail.
        for (int i = 0; i < 2; ++i) {
            auto const failed = transcribe({RECORDING, "audio/wav", "speech.wav"}, settings, secrets, no_engine());
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().full_text().find("SEKRET"), std::string::npos) << failed.error().full_text();
        }
    }
    // Nothing listens any more: the connection's failure names no address.
    test_support::ScopedEnv gone("QLM_BASE_GOOGLE_STT", "http://127.0.0.1:1");
    // The third way to fail: no connection is made, so there is no status or body to report.
    auto const unreachable = transcribe({RECORDING, "audio/wav", "speech.wav"}, settings, secrets, no_engine());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().full_text().find("SEKRET"), std::string::npos) << unreachable.error().full_text();
}

TEST(SpeechHearing, SettingsAreCheckedInOrderBeforeAnyRequest)
{
    // All three fakes are up before the cases run, so a request sent too early would be recorded
    // instead of going unseen.
    FakeService microsoft(fakes::SpeechService::Microsoft, "QLM_BASE_AZURE_STT");
    FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_STT");
    FakeService deepgram(fakes::SpeechService::Deepgram, "QLM_BASE_DEEPGRAM");
    // A null kind leaves the setting unset, which is a different case from an empty one. The
    // secret "k" lacks the "secret:" prefix and so is itself the key.
    auto const with = [](char const* kind, std::optional<std::string> secret, std::optional<std::string> url) {
        config::SpeechConfig settings;
        if (kind != nullptr)
            settings.stt_kind = kind;
        settings.stt_secret = std::move(secret);
        settings.stt_url = std::move(url);
        return settings;
    };
    std::string const not_set_up = "Hearing is not set up yet. Choose how it works in Settings › Voice.";
    std::string const region = "Type your Microsoft Speech region (such as eastus) in Settings › Voice.";
    // Some cases are wrong in two ways, and the message shows which check comes first. Google with
    // neither a key nor a WAV complains about the key; once it has "k", the same bytes bring the
    // complaint about the format. The region is checked strictly because it becomes part of the
    // host that receives the key, so even "east-us" is turned down.
    struct Case {
        char const* name;
        config::SpeechConfig settings;
        std::string_view recording;
        std::string message;
    } const cases[] = {
        {"no kind", with(nullptr, "k", "eastus"), RECORDING, not_set_up},
        {"an empty kind", with("", "k", "eastus"), RECORDING, not_set_up},
        {"Azure with a capital", with("Azure", "k", "eastus"), RECORDING, not_set_up},
        {"Microsoft without a key", with("azure", "secret:missing", "eastus"), RECORDING,
            "The Microsoft key is not stored. Paste it in Settings › Voice."},
        {"Microsoft with an empty region", with("azure", "k", ""), RECORDING, region},
        {"a region that would send the key elsewhere", with("azure", "k", "evil.example/#"), RECORDING, region},
        {"a region with a dash", with("azure", "k", "east-us"), RECORDING, region},
        {"Microsoft and no WAV", with("azure", "k", "eastus"), "webm bytes", "Microsoft needs a WAV recording, and this one is not."},
        {"Google: the key before the format", with("google", std::nullopt, std::nullopt), "webm bytes",
            "The Google Cloud key is not stored. Paste it in Settings › Voice."},
        {"Google and no WAV", with("google", "k", std::nullopt), "webm bytes", "Google needs a WAV recording, and this one is not."},
        {"Deepgram without a key", with("deepgram", std::nullopt, std::nullopt), RECORDING,
            "The Deepgram key is not stored. Paste it in Settings › Voice."},
        {"a server without an address", with("openai-compat", "k", std::nullopt), RECORDING, "no transcription server URL set"},
        {"a whisper server without an address", with("whisper-server", "k", std::nullopt), RECORDING,
            "no transcription server URL set"},
        {"a command kind without a command", with("command", "k", std::nullopt), RECORDING, "no transcription command set"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const text = hear(test.settings, test.recording);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), test.message);
    }
    // The wrong settings must be noticed here and not by a service, so no fake may have seen a
    // request.
    EXPECT_TRUE(microsoft.server.requests().empty());
    EXPECT_TRUE(google.server.requests().empty());
    EXPECT_TRUE(deepgram.server.requests().empty());
}

TEST(SpeechHearing, AContentTypeThatIsNoMediaTypeFailsTheForm)
{
    fakes::FakeHttpServer server;
    config::SpeechConfig settings;
    settings.stt_kind = "whisper-server";
    settings.stt_url = server.url();
    // The type is written into the file's part of the form, so a text that is no media type stops
    // the form from being built and nothing is sent.
    auto const text = hear(settings, RECORDING, "not a type");
    EXPECT_FALSE(text);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace qlm::speech

namespace qlm::speech {
namespace {

// Recordings Debian's espeak-ng and sox made, as each service gets them.
TEST(SpeechHearing, SpokenRecordingsReachEachServiceInItsForm)
{
    // Repeats the checks on recordings made by real tools, which the hand-built ones above cannot
    // stand for.
    test_support::TempDir folder;
    ASSERT_TRUE(testing::spoken_fixtures(folder.path(), "open the window please"));
    auto const at48 = test_support::get(folder.path() / "said-48k.wav");
    auto const at16 = test_support::get(folder.path() / "said-16k.wav");
    auto const ogg = test_support::get(folder.path() / "said.ogg");

    FakeService microsoft(fakes::SpeechService::Microsoft, "QLM_BASE_AZURE_STT");
    microsoft.fake.heard("Open the window, please.");
    auto azure = hearing("azure");
    azure.stt_url = "eastus";
    ASSERT_TRUE(hear(azure, at48));
    EXPECT_EQ(microsoft.server.requests().back().header("content-type"), "audio/wav; codecs=audio/pcm; samplerate=48000");
    // The whole file is sent, header included, unlike the Google request below.
    EXPECT_EQ(microsoft.server.requests().back().body, at48);

    FakeService google(fakes::SpeechService::Google, "QLM_BASE_GOOGLE_STT");
    google.server.on("POST", "/v1/speech:recognize").reply(200, "{}");
    ASSERT_TRUE(hear(hearing("google"), at16));
    // Parsed and not compared as text, since only the rate and the samples are of interest here.
    auto const sent = json::parse(google.server.requests().back().body);
    ASSERT_TRUE(sent);
    // The expected samples come from read_wav, so this compares the request with the reader. The
    // size check below is independent of it: the samples and a plain 44-byte header must make up
    // the whole file.
    auto const wav = read_wav(at16);
    ASSERT_TRUE(wav);
    EXPECT_EQ((*sent)["config"]["sampleRateHertz"], json::Value(16000));
    EXPECT_EQ((*sent)["audio"]["content"], json::Value(encoding::base64_encode(wav->pcm)));
    EXPECT_EQ(wav->pcm.size() + 44, at16.size());

    FakeService deepgram(fakes::SpeechService::Deepgram, "QLM_BASE_DEEPGRAM");
    deepgram.fake.heard("open the window please");
    // The kind stays the same while bytes and type change, and both must arrive untouched.
    auto const heard = hear(hearing("deepgram"), ogg, "audio/ogg");
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, "open the window please");
    EXPECT_EQ(deepgram.server.requests().back().body, ogg);
    EXPECT_EQ(deepgram.server.requests().back().header("content-type"), "audio/ogg");
}

// Groq's transcriptions as a typed address names them, at a loopback name of its host.
TEST(SpeechHearing, GroqIsAnOpenAiProtocolServer)
{
    fakes::FakeSpeechService groq(fakes::SpeechService::OpenAi);
    groq.heard("from groq");
    config::SpeechConfig settings;
    settings.stt_kind = "openai-compat";
    // Names ending in .localhost lead back to this machine, so the real host name can be part of
    // the address without leaving it. The base ends in /v1 with no slash, another form the address
    // may take.
    settings.stt_url = fmt::format("http://{}.localhost:{}/openai/v1", GROQ_HOST, groq.port());
    settings.stt_model = "whisper-large-v3-turbo";
    settings.stt_secret = "secret:stt_api_key";
    auto const text = hear(settings);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "from groq");
    auto const request = groq.requests().back();
    EXPECT_EQ(request.header("host"), fmt::format("api.groq.com.localhost:{}", groq.port()));
    // Here the key is a reference again, so the header must carry the stored value and not the
    // reference.
    EXPECT_EQ(request.header("authorization"), "Bearer KEY-1");
    EXPECT_NE(request.body.find("whisper-large-v3-turbo"), std::string::npos);
}

} // namespace
} // namespace qlm::speech
