/*
 * Starts the engine script as a child process for each test and talks to it over HTTP through
 * transcribe and speak. SetUp lays out the model and voice folders, starts the script and waits
 * until it answers; TearDown ends it. Each test first gets a good answer, then a refusal for a
 * wrong token, and finally ends the engine itself to see the error for one that is not there. That
 * last step has to come last, since nothing starts the engine again.
 */
#include "core/speech/speech.hpp"

#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/process/process.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

// Hearing and speaking through the real qlm-media.py on its fixed port, in a network namespace of
// the test's own, its libraries the stand-ins of the script tests.
namespace qlm::speech {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Given to the engine in its environment and sent with the requests, so the two must match for an
// answer.
constexpr char TOKEN[] = "engine-token-1";

class SpeechEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the "small" size gets a folder, which is what makes "tiny" a missing model later
        // on.
        stdfs::create_directories(root.path() / "models" / "whisper" / "small");
        stdfs::create_directories(root.path() / "voices");
        for (auto const* name : {"kokoro-v1.0.onnx", "voices-v1.0.bin"})
            test_support::put(root.path() / "voices" / name, "weights");
        stdfs::create_directories(root.path() / "tmp");
        ProcessOptions options;
        options.program = "/usr/bin/python3";
        // -B keeps Python from writing bytecode files into the source tree.
        options.args = {"-B", std::string(QLM_SOURCE_DIR) + "/scripts/qlm-media.py", "--port",
            std::to_string(media::ENGINE_PORT), "--models", (root.path() / "models").string(), "--voices",
            (root.path() / "voices").string()};
        // The download failure text set here is the very message the hearing test expects for a
        // missing model, which shows that the engine's words come through unchanged.
        options.env = {{"PYTHONPATH", QLM_PYTHON_STUBS}, {"QLM_ENGINE_TOKEN", TOKEN},
            {"QLM_STUB_LOG", (root.path() / "stub.log").string()}, {"QLM_STUB_DOWNLOAD_FAIL", "no such hearing model"}};
        options.stderr_mode = Stdio::Null;
        // A failed assertion leaves SetUp at once with engine still empty, and TearDown runs all
        // the same.
        auto started = Process::create(std::move(options));
        ASSERT_TRUE(started) << started.error().message();
        engine.emplace(std::move(*started));
        // Ready once it answers its health with the token (bounded: the program starts in a second).
        for (int i = 0; i < 3000 && !healthy(); ++i)
            std::this_thread::sleep_for(10ms);
        // The loop above also ends when its 3000 tries are used up, so health is asked once more
        // to tell the two endings apart.
        ASSERT_TRUE(healthy());
    }
    // The guard covers a start that failed. After a test that ended the engine itself, the
    // optional is still filled and terminate is called a second time.
    void TearDown() override
    {
        if (engine)
            (void)engine->terminate(2s); // the test is over either way
    }

    // A refused connection, a timeout and any status but 200 all count as not ready, so this can
    // be called before the port is open.
    static bool healthy()
    {
        http::Request request {.url = media::engine_base_url() + "/health"};
        request.headers.set(media::ENGINE_TOKEN_HEADER, TOKEN);
        request.options.total_timeout = 2s;
        auto const answer = http::send(request);
        return answer && answer->status == 200;
    }

    // Passing another token is how the tests get a refusal from an engine that is running well.
    static EngineAccess access(std::string token = TOKEN) { return {media::engine_base_url(), std::move(token)}; }

    // The order of these members matters: tmpdir is built from root's path, and destruction runs
    // backwards, so the process object goes first, then TMPDIR is restored, then the folder is
    // deleted. TMPDIR names a folder that exists only once SetUp has made it.
    TempDir root;
    ScopedEnv tmpdir {"TMPDIR", (root.path() / "tmp").c_str()};
    std::optional<Process> engine;
};

TEST_F(SpeechEngine, HearingGivesTheEnginesText)
{
    config::SpeechConfig settings;
    settings.stt_kind = "engine";
    // An empty model name is accepted and still gets an answer. Further down the setting is reset
    // instead, so that the token is the only thing wrong.
    settings.stt_model = "";
    Recording const recording {"any audio", "audio/webm", "speech.webm"};
    auto const text = transcribe(recording, settings, {}, access());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "hello world");

    // A size the engine has not got fails with its own error text, whatever its status.
    settings.stt_model = "tiny";
    auto const missing = transcribe(recording, settings, {}, access());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such hearing model");

    // Without the start's token the engine refuses, in its own words.
    settings.stt_model.reset();
    auto const refused = transcribe(recording, settings, {}, access("another token"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
    EXPECT_NE(refused.error().message(), "hello world");

    (void)engine->terminate(2s); // the answers below need it gone
    auto const stopped = transcribe(recording, settings, {}, access());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("the voice engine did not answer: ")) << stopped.error().message();
}

TEST_F(SpeechEngine, SpeakingReadsTheEnginesFileAndRemovesIt)
{
    config::SpeechConfig settings;
    settings.tts_kind = "engine";
    auto const audio = speak("Good morning", std::nullopt, settings, {}, access());
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->content_type, "audio/wav");
    auto const written = json::parse(audio->bytes);
    ASSERT_TRUE(written) << audio->bytes;
    EXPECT_EQ((*written)["samples"]["text"], json::Value("Good morning"));
    // No voice was passed, so this is the default one. The next call names another to show that
    // the argument wins.
    EXPECT_EQ((*written)["samples"]["voice"], json::Value("af_heart"));
    // TMPDIR points here, so an empty folder shows that the audio file was removed after it was
    // read.
    EXPECT_TRUE(stdfs::is_empty(root.path() / "tmp"));

    auto const chosen = speak("Hi", "bf_emma", settings, {}, access());
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*json::parse(chosen->bytes))["samples"]["voice"], json::Value("bf_emma"));

    auto const refused = speak("Hi", std::nullopt, settings, {}, access("wrong"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
    // A refused request must leave no file behind either.
    EXPECT_TRUE(stdfs::is_empty(root.path() / "tmp"));

    (void)engine->terminate(2s); // the answer below needs it gone
    auto const stopped = speak("Hi", std::nullopt, settings, {}, access());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("the voice engine did not answer: ")) << stopped.error().message();
}

} // namespace
} // namespace qlm::speech
