// The voice routes through the running node: the speech settings with their keys, the voices of
// the speaking service, speaking and transcribing against fakes of the services, and speech
// passed on to another computer of the account.

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_speech_services.hpp"
#include "tests/integration/route_suite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace speech_routes_test {

namespace {

using namespace qlm;
using test_support::get;
using test_support::put;
// Starts a real node with a chosen [speech] section, sends HTTP requests to its voice routes, and
// compares both the answers and what the fake services recorded. The fixture passes the fakes'
// addresses to the node in QLM_BASE_ variables, so calls meant for a provider land in this
// process. Settings saved by one request stay in force for the next, so the order of rows and
// statements within a test matters. Some tests change the account's files behind the running node
// to see when they are read. The last test adds a second node and a fake account service to follow
// speech from one computer to the other.
constexpr auto error = &test_support::error_body;

// Expected in two places: from a node that refuses a forwarded request itself, and from a node
// that hands back the refusal of the computer it asked.
constexpr char SHARING_OFF[]
    = "That computer does not share its engine with your other devices. Switch it on there "
      "in Settings › Picture, video, music.";

// GoogleTest builds a new fixture for each test, so the fakes begin with no recorded requests and
// absolute counts such as 1u hold.
class SpeechRoutes : public test_support::RouteSuite {
protected:
    // Drops the stt_ready and tts_ready flags that the route answers beside the section.
    json::Value speech_config() { return value("GET", "/api/speech/config")["config"]; }
    // Reads the stored file from disk, because the routes answer references such as
    // "secret:stt_api_key" and not the keys behind them.
    std::string secrets() { return get(account() / "secrets.toml"); }

    // The node with the speech section `speech`, its services at the fakes' addresses.
    void start_with(std::string const& speech, std::string const& more = {})
    {
        // `more` lands between the [media] keys and the [speech] header. A bare line such as
        // "share = false" therefore belongs to [media], while text that opens with its own header,
        // such as [account], starts a new table.
        start_node("[media]\ndefaults_fixed = true\n" + more + "[speech]\n" + speech,
            {{"QLM_BASE_DEEPGRAM", deepgram.base()}, {"QLM_BASE_CARTESIA", cartesia.base()}});
    }

    // Both are constructed before a test body runs, so their addresses are known when start_with
    // writes them into the node's variables.
    fakes::FakeSpeechService deepgram {fakes::SpeechService::Deepgram};
    fakes::FakeSpeechService cartesia {fakes::SpeechService::Cartesia};
};

// Follows the keys through saves that succeed, then through two kinds of failing save. Later
// checks depend on the last save that was accepted.
TEST_F(SpeechRoutes, SettingsStoreKeysUnderTheirNames)
{
    // The test stores no secret called "missing". The reference still comes back as written, and
    // stt_ready is true all the same.
    start_with("stt_kind = \"deepgram\"\nstt_secret = \"secret:missing\"\ntts_kind = \"engine\"\n");
    // The whole text is compared, which also fixes the order of the members and that unset fields
    // are answered as null rather than left out.
    EXPECT_EQ(json::to_string(value("GET", "/api/speech/config")),
        R"({"config":{"on_node":null,"stt_command":null,"stt_kind":"deepgram","stt_model":null,)"
        R"("stt_secret":"secret:missing","stt_url":null,"tts_kind":"engine","tts_model":null,)"
        R"("tts_secret":null,"tts_url":null,"tts_voice":null},"stt_ready":true,"tts_ready":true})");

    // Keys travel beside the config, not in it. The second row sends an stt_key although its
    // config names no stt_kind, and that key is stored too. The last row has no config and is
    // refused, so the Cartesia save stays the latest one.
    run({
        {"blank key", "POST", "/api/speech/config",
            R"({"config":{"stt_kind":"deepgram","stt_secret":"secret:kept"},"stt_key":"   "})", 200,
            R"({"ok":true})"},
        {"elevenlabs", "POST", "/api/speech/config",
            R"({"config":{"tts_kind":"elevenlabs"},"tts_key":" el-key\n","stt_key":"\tdg-key "})", 200,
            R"({"ok":true})"},
        {"cartesia", "POST", "/api/speech/config", R"({"config":{"tts_kind":"cartesia"},"tts_key":"ca-key"})",
            200, R"({"ok":true})"},
        {"not a body", "POST", "/api/speech/config", R"({"stt_key":"x"})", 422, "*"},
    });
    auto speech = speech_config();
    // The Cartesia key goes under the general name tts_api_key, while ElevenLabs has a name of its
    // own. The node fills in this reference, since the request gave no tts_secret.
    EXPECT_EQ(speech["tts_secret"].string(), "secret:tts_api_key");
    // The Cartesia save named no stt fields, so they are null now: a save replaces the section and
    // does not merge into it. The stored stt key outlives this, as the checks of secrets.toml
    // show.
    EXPECT_TRUE(speech["stt_secret"].is_null());
    auto const stored = secrets();
    // Sent as " el-key\n". The search includes both quotes, so a key stored with its blanks would
    // not match. It also survived the later Cartesia save.
    EXPECT_NE(stored.find("elevenlabs_api_key = \"el-key\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("stt_api_key = \"dg-key\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("tts_api_key = \"ca-key\""), std::string::npos) << stored;

    // Keys typed into the section itself move into secrets.toml; nothing answers them back.
    run({{"literal keys", "POST", "/api/speech/config",
        R"({"config":{"stt_kind":"google","stt_secret":"stt-literal","tts_kind":"elevenlabs","tts_secret":"el-literal"}})",
        200, R"({"ok":true})"}});
    speech = speech_config();
    // The typed value has become a reference, and "stt-literal" takes the place of the earlier
    // "dg-key" under the same name.
    EXPECT_EQ(speech["stt_secret"].string(), "secret:stt_api_key");
    EXPECT_EQ(speech["tts_secret"].string(), "secret:elevenlabs_api_key");
    // "literal" is part of both typed keys, so one search covers the two of them.
    EXPECT_EQ(get(account() / "config.toml").find("literal"), std::string::npos);
    EXPECT_EQ(call("GET", "/api/speech/config").body.find("literal"), std::string::npos);
    EXPECT_NE(secrets().find("stt_api_key = \"stt-literal\""), std::string::npos);

    // A secrets file that cannot be read fails the save before config.toml is touched.
    auto const config_before = get(account() / "config.toml");
    // The array is never closed, so this is not valid TOML.
    put(account() / "secrets.toml", "not = [toml");
    // Saving settings and listing voices both need the secrets and both must answer an error, even
    // for a config that brings no key.
    for (auto const& [method, path] :
        {std::pair {"POST", "/api/speech/config"}, {"GET", "/api/speech/voices"}}) {
        auto const refused = call(method, path, method == std::string("POST") ? R"({"config":{}})" : "");
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_NE(refused.body.find("error"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(get(account() / "config.toml"), config_before);
    // Reading the settings still works while secrets.toml is broken.
    EXPECT_EQ(speech_config()["tts_kind"].string(), "elevenlabs");
    // An empty file is valid TOML again, so the next failure can come from config.toml alone.
    put(account() / "secrets.toml", "");

    // A save that fails leaves the served settings as they were.
    std::filesystem::remove(account() / "config.toml");
    // A folder where the file should be makes writing the file fail.
    std::filesystem::create_directories(account() / "config.toml");
    EXPECT_EQ(call("POST", "/api/speech/config", R"({"config":{"tts_kind":"deepgram"}})").status, 400);
    // Were the settings in memory changed before the file was written, this would answer
    // "deepgram".
    EXPECT_EQ(speech_config()["tts_kind"].string(), "elevenlabs");
}

TEST_F(SpeechRoutes, VoicesOfTheSpeakingService)
{
    // The service lists bea before Al; the node's answer must have them the other way round.
    cartesia.voices(R"({"data":[{"id":"v-b","name":"bea"},{"id":"v-a","name":"Al"}]})");
    start_with("tts_kind = \"cartesia\"\n");
    // The rows run in order on one node. The first is refused for want of a key, the second stores
    // one, and the third lists with it, without a restart. The engine and an unset kind both
    // answer empty lists with status 200, not an error.
    run({{"no key", "GET", "/api/speech/voices", "", 400, error("Paste your Cartesia key first.")},
        {"key", "POST", "/api/speech/config", R"({"config":{"tts_kind":"cartesia"},"tts_key":"ca"})", 200,
            R"({"ok":true})"},
        {"listed", "GET", "/api/speech/voices", "", 200,
            R"({"models":[{"id":"sonic-3.5","name":"Sonic 3.5"},{"id":"sonic-3","name":"Sonic 3"}],)"
            R"("voices":[{"id":"v-a","name":"Al"},{"id":"v-b","name":"bea"}]})"},
        {"engine", "POST", "/api/speech/config", R"({"config":{"tts_kind":"engine"}})", 200,
            R"({"ok":true})"},
        {"engine lists", "GET", "/api/speech/voices", "", 200, R"({"models":[],"voices":[]})"},
        {"no kind", "POST", "/api/speech/config", R"({"config":{}})", 200, R"({"ok":true})"},
        {"no kind lists", "GET", "/api/speech/voices", "", 200, R"({"models":[],"voices":[]})"}});
    // One request in all: the refused row and the two empty lists asked nothing of the service.
    // The assertion also guards the index below.
    ASSERT_EQ(cartesia.requests().size(), 1u);
    EXPECT_EQ(cartesia.requests()[0].header("x-api-key"), "ca");
}

// Sends one request per case and looks at what reached the service: the cleaned text, the model in
// the path and the key.
TEST_F(SpeechRoutes, SpeakCleansTheTextAndChoosesTheVoice)
{
    deepgram.audio("MP3-BYTES", "audio/mpeg");
    start_with("tts_kind = \"deepgram\"\ntts_secret = \"secret:tts_api_key\"\n");
    // Written after the node was started, so the key has to be read from the file later than the
    // start. The same goes for the agent's voice below.
    put(account() / "secrets.toml", "tts_api_key = \"dg\"\n");
    put(account() / "agents" / "maya" / "agent.toml", "name = \"Maya\"\nvoice = \"aura-2-maya-en\"\n");

    struct Case {
        char const* name;
        json::Value body;
        // The text that must arrive at the service, after marks are removed and the length is cut.
        std::string text;
        char const* model;
    };
    // One more than the 4,000 characters that are spoken.
    std::string long_text(4001, 'a');
    // "é" takes two bytes in UTF-8, so this is 4,001 characters in 8,002 bytes. A limit counted in
    // bytes would leave 2,000 letters instead of the 4,000 in `cut`.
    std::string accented;
    for (int i = 0; i < 4001; ++i)
        accented += "é";
    std::string cut;
    for (int i = 0; i < 4000; ++i)
        cut += "é";
    // Marks go at the start of a line or in pairs, and stay inside a sentence. In "mark lines",
    // "---" and "> " become empty, and joining "a", "", "" and "b" by blanks gives three blanks. A
    // voice in the request wins over the agent's, an empty one counts as absent, and an unknown
    // agent falls back to the default voice without an error.
    for (auto const& c : {
             Case {"marks", json::Object {{"text", "# Title\r\n- item **bold** `code`\n"}},
                 "Title item bold code", "aura-2-thalia-en"},
             Case {"mark lines", json::Object {{"text", "a\n---\n> \nb"}}, "a   b", "aura-2-thalia-en"},
             Case {"inner marks", json::Object {{"text", "a * b # c"}}, "a * b # c", "aura-2-thalia-en"},
             Case {"4,001", json::Object {{"text", long_text}}, std::string(4000, 'a'), "aura-2-thalia-en"},
             Case {"by characters", json::Object {{"text", accented}}, cut, "aura-2-thalia-en"},
             Case {"agent", json::Object {{"agent", "maya"}, {"text", "hi"}}, "hi", "aura-2-maya-en"},
             Case {"empty voice", json::Object {{"agent", "maya"}, {"text", "hi"}, {"voice", ""}}, "hi",
                 "aura-2-maya-en"},
             Case {"voice", json::Object {{"agent", "maya"}, {"text", "hi"}, {"voice", "aura-2-own-en"}},
                 "hi", "aura-2-own-en"},
             Case {"no such agent", json::Object {{"agent", "nobody"}, {"text", "hi"}}, "hi",
                 "aura-2-thalia-en"},
         }) {
        SCOPED_TRACE(c.name);
        // The fake keeps the requests of earlier cases, so the count before the call shows that
        // this case sent exactly one.
        auto const before = deepgram.requests().size();
        auto const answer = call("POST", "/api/speech/speak", json::to_string(c.body));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, "MP3-BYTES");
        EXPECT_EQ(answer.headers.get("content-type").value_or(""), "audio/mpeg");
        auto const requests = deepgram.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, fmt::format("/v1/speak?model={}", c.model));
        EXPECT_EQ(json::parse(requests.back().body).value_or(json::Value())["text"].string(), c.text);
        EXPECT_EQ(requests.back().header("authorization"), "Token dg");
    }
    // A reference to one of the node's own credentials gives no key, and nothing is sent.
    auto const sent = deepgram.requests().size();
    // account_token has a value here, so the refusal comes from its name and not from its absence.
    // tts_api_key is stored as well and must not be used in its stead.
    put(account() / "secrets.toml", "tts_api_key = \"dg\"\naccount_token = \"tok\"\n");
    run({{"own credential", "POST", "/api/speech/config",
             R"({"config":{"tts_kind":"deepgram","tts_secret":"secret:account_token"}})", 200,
             R"({"ok":true})"},
        {"no key", "POST", "/api/speech/speak", R"({"text":"hi"})", 400,
            error("The Deepgram key is not stored. Paste it in Settings › Voice.")}});
    EXPECT_EQ(deepgram.requests().size(), sent);
    // The missing text is tried while a service is still set up; the empty config then clears the
    // kind for the last row.
    run({{"no text", "POST", "/api/speech/speak", R"({"voice":"x"})", 422, "*"},
        {"unset", "POST", "/api/speech/config", R"({"config":{}})", 200, R"({"ok":true})"},
        {"not set up", "POST", "/api/speech/speak", R"({"text":"hi"})", 400,
            error("Speaking is not set up yet. Choose how it works in Settings › Voice.")}});
}

TEST_F(SpeechRoutes, TranscribeNamesTheRecordingByItsType)
{
    // This service is reached through stt_url in the settings and not through a variable, and no
    // key is configured for it.
    fakes::FakeSpeechService whisper(fakes::SpeechService::OpenAi);
    // The blanks around the text must be gone from the node's answer.
    whisper.heard("  heard it  ");
    start_with(fmt::format("stt_kind = \"openai-compat\"\nstt_url = \"{}/v1\"\n", whisper.base()));
    struct Case {
        char const* type; // none: no header
        char const* file;
    };
    // Parameters after the semicolon do not count, and two types share m4a. An unknown type is
    // named as wav, while a missing header gives webm.
    for (auto const& c : {Case {"audio/ogg; codecs=opus", "speech.ogg"}, Case {"audio/mp4", "speech.m4a"},
             Case {"audio/x-m4a", "speech.m4a"}, Case {"audio/mpeg", "speech.mp3"},
             Case {"audio/webm", "speech.webm"}, Case {"audio/wav", "speech.wav"},
             Case {"application/octet-stream", "speech.wav"}, Case {nullptr, "speech.webm"}}) {
        SCOPED_TRACE(c.type ? c.type : "none");
        http::Headers headers;
        if (c.type)
            headers.add("content-type", c.type);
        auto const before = whisper.requests().size();
        // The row without a header sends an empty body as well, and is still passed on under its
        // name.
        auto const answer = call("POST", "/api/speech/transcribe", c.type ? "RIFF-BYTES" : "", headers);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, R"({"text":"heard it"})");
        auto const requests = whisper.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_NE(requests.back().body.find(fmt::format("filename=\"{}\"", c.file)), std::string::npos)
            << requests.back().body;
    }
    // A header present but empty names no type: the service's form refuses it, unsent.
    auto const before = whisper.requests().size();
    // The message ends after the colon and a blank because the type it would quote is empty.
    run({{"empty type", "POST", "/api/speech/transcribe", "RIFF", 400,
        error("invalid media type for the file part: "), {{"content-type", ""}}}});
    EXPECT_EQ(whisper.requests().size(), before);
}

// Uses a real recording, made by espeak-ng and sox, which must both be installed for this test to
// pass.
TEST_F(SpeechRoutes, ARecordingReachesDeepgramWhole)
{
    std::filesystem::create_directories(scratch());
    auto const spoken = scratch() / "spoken.wav";
    auto const recording = scratch() / "recording.wav";
    // The path stands in single quotes because a shell reads this line. The assertion stops the
    // test here, since the next command needs the file.
    ASSERT_EQ(
        std::system(fmt::format("espeak-ng -w '{}' 'hello from the node'", spoken.string()).c_str()), 0);
    // Converted to 16,000 samples a second in one channel.
    ASSERT_EQ(
        std::system(fmt::format("sox '{}' -r 16000 -c 1 '{}'", spoken.string(), recording.string()).c_str()),
        0);
    auto const bytes = get(recording);
    // Rules out a file that holds a header and hardly any sound.
    ASSERT_GT(bytes.size(), 1000u);
    deepgram.heard("hello from the node");
    start_with("stt_kind = \"deepgram\"\nstt_secret = \"secret:stt_api_key\"\n");
    put(account() / "secrets.toml", "stt_api_key = \"dg\"\n");
    auto const answer = call("POST", "/api/speech/transcribe", bytes, {{"content-type", "audio/wav"}});
    EXPECT_EQ(answer.body, R"({"text":"hello from the node"})");
    auto const requests = deepgram.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compared inside EXPECT_TRUE so that a difference does not print the binary recording into
    // the test's output.
    EXPECT_TRUE(requests[0].body == bytes);
    EXPECT_EQ(requests[0].header("content-type"), "audio/wav");
    EXPECT_EQ(requests[0].path, "/v1/listen?model=nova-3&smart_format=true");
}

// Starts a node three times with different settings: sharing allowed, sharing refused, and no
// speech set up at all.
TEST_F(SpeechRoutes, TheEngineMissingAndTheLimits)
{
    start_with("stt_kind = \"engine\"\ntts_kind = \"engine\"\n");
    auto const missing = error("Voice is not installed yet on this computer (not-installed:voice).");
    // The last row carries the forwarding header. As [media] does not say share = false, the
    // request gets as far as the engine and fails for the same reason as a local one.
    run({{"speak", "POST", "/api/speech/speak", R"({"text":"hi"})", 400, missing},
        {"transcribe", "POST", "/api/speech/transcribe", "RIFF", 400, missing,
            {{"content-type", "audio/wav"}}},
        {"forwarded, shared", "POST", "/api/speech/speak", R"({"text":"hi"})", 400, missing,
            {{"x-qlm-for-device", "0"}}}});

    // share = false falls under [media]. on_node names another computer, yet the forwarded request
    // below is answered here by the sharing rule and not passed on again.
    start_with("stt_kind = \"engine\"\non_node = \"far\"\n", "share = false\n");
    run({{"forwarded, not shared", "POST", "/api/speech/transcribe", "RIFF", 400, error(SHARING_OFF),
        {{"content-type", "audio/wav"}, {"x-qlm-for-device", "1"}}}});

    // Not forwarded: it goes to the computer named, which this node cannot reach; its engine is not asked.
    auto const unreachable = call("POST", "/api/speech/transcribe", "RIFF", {{"content-type", "audio/wav"}});
    EXPECT_EQ(unreachable.status, 400);
    // The wording of the failure is left open; these lines rule out the two answers this node
    // would give had it handled the request itself.
    EXPECT_NE(unreachable.body, missing);
    EXPECT_NE(unreachable.body, error(SHARING_OFF));

    // 32 MiB are read; one byte more is refused before the handler.
    start_with("");
    http::Headers const wav {{"content-type", "audio/wav"}};
    auto const unset = error("Hearing is not set up yet. Choose how it works in Settings › Voice.");
    // 32 × 1,024 × 1,024 = 33,554,432 bytes. Getting the handler's own message shows that a body
    // of exactly this size was let through to it.
    EXPECT_EQ(call("POST", "/api/speech/transcribe", std::string(33'554'432, 'a'), wav).body, unset);
    EXPECT_EQ(call("POST", "/api/speech/transcribe", std::string(33'554'433, 'a'), wav).status, 413);
}

// Two nodes of one account: this one's speech is done by the other.
TEST_F(SpeechRoutes, SpeechPassedOnToTheOtherComputer)
{
    fakes::FakeAccountService service;
    service.accept_token("tok-a");
    // The same key seals the other node's key below and is stored in this node's secrets.toml,
    // which is what lets this node open it.
    auto const wrap = account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap);
    test_support::TempDir other_dir;
    auto const other_account = other_dir.path() / "data" / "accounts" / "guest";
    // This on_node names a third computer that the account's list does not hold. Speech that
    // arrives from the first node must be done here, not sent on once more.
    put(other_account / "config.toml",
        "[node]\nid = \"node-b\"\nname = \"Lab\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\nrequire_auth = "
        "false\n"
        "[media]\ndefaults_fixed = true\nshare = false\n"
        "[speech]\nstt_kind = \"deepgram\"\nstt_secret = \"secret:stt_api_key\"\ntts_kind = \"deepgram\"\n"
        "tts_secret = \"secret:stt_api_key\"\non_node = \"node-c\"\n");
    put(other_account / "secrets.toml", "stt_api_key = \"dg-b\"\n");
    // Has to be listening before the account service's answer is put together, because that answer
    // contains the port it was given.
    test_support::RunningNode other(other_dir.path() / "data", {{"QLM_BASE_DEEPGRAM", deepgram.base()}});
    ASSERT_TRUE(other.wait_listening()) << other.log();
    service.set_answer("nodes", 200,
        fmt::format(R"({{"nodes":[{{"node_id":"node-b","name":"Lab","online":true,)"
                    R"("addresses":["127.0.0.1:{}"],"wrapped_key":"{}"}}]}})",
            other.port(), *account::seal(wrap, std::string_view("b-key"))));
    // Here the engine would be asked, were the speech not passed on.
    start_with("stt_kind = \"engine\"\ntts_kind = \"engine\"\non_node = \"node-b\"\n",
        fmt::format("[account]\nservice_url = \"{}\"\n", service.base_url()));
    put(account() / "secrets.toml",
        fmt::format("account_token = \"tok-a\"\nwrap_key = \"{}\"\n", encoding::hex_encode(wrap)));

    run({{"sharing off there", "POST", "/api/speech/speak", R"({"text":"hi","extra":1})", 400,
        error(SHARING_OFF)}});
    // Both nodes could reach this fake, so an empty list shows that neither of them spoke.
    EXPECT_TRUE(deepgram.requests().empty());
    // Sent straight to the other node. The new config leaves out share, and that is enough to end
    // the refusal.
    auto const shared = other.request("POST", "/api/media/config", {{"content-type", "application/json"}},
        R"({"config":{"defaults_fixed":true}})");
    ASSERT_EQ(shared.status, 200) << shared.body;

    deepgram.audio("SPOKEN-THERE", "audio/mpeg");
    deepgram.heard("heard there");
    // "# hi" must reach the service as "hi", so the text is still cleaned when the speech is
    // passed on.
    auto const spoken = call("POST", "/api/speech/speak", R"({"text":"# hi","voice":"aura-2-b-en"})");
    EXPECT_EQ(spoken.status, 200) << spoken.body;
    EXPECT_EQ(spoken.body, "SPOKEN-THERE");
    EXPECT_EQ(spoken.headers.get("content-type").value_or(""), "audio/mpeg");
    run({{"heard there", "POST", "/api/speech/transcribe", "OGG-BYTES", 200, R"({"text":"heard there"})",
        {{"content-type", "audio/ogg"}}}});
    auto const requests = deepgram.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/speak?model=aura-2-b-en");
    EXPECT_EQ(requests[0].body, R"({"text":"hi"})");
    EXPECT_EQ(requests[1].body, "OGG-BYTES");
    EXPECT_EQ(requests[1].header("content-type"), "audio/ogg");
    // "dg-b" is stored in the other node's secrets alone, so this header proves which node called
    // the service.
    EXPECT_EQ(requests[1].header("authorization"), "Token dg-b");
}

} // namespace

} // namespace speech_routes_test
