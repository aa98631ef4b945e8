/*
 * Serves one speech service's canned answers from a local HTTP server. The constructor registers
 * the routes of the chosen service alone, and their handlers build replies from a state they share
 * with the setters, so what a test sets shows in the requests answered after it. One mutex guards
 * that state: a handler holds it while building its reply, a setter while writing. The last three
 * methods leave the state alone and give the server a fixed behaviour for one method and path.
 */
#include "tests/fakes/fake_speech_services.hpp"

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string_view>

namespace qlm::fakes {

// Each route handler keeps its own shared pointer to this, so it stays alive as long as a handler
// does, even once the service object has let go of it. The lists start as empty JSON arrays, so
// they parse before a test sets anything.
struct FakeSpeechService::State {
    std::mutex mutex;
    std::string heard = "hello world";
    std::string audio;
    std::string audio_type = "audio/mpeg";
    std::string voices = "[]";
    std::string models = "[]";
};

namespace {

// The result carries its own quotes and escapes, so a pattern must place it bare: say "hi" becomes
// "say \"hi\"".
std::string text_value(std::string_view text)
{
    return json::to_string(json::Value(text));
}

using SpeechAnswer = std::function<FakeReply(FakeSpeechService::State&, RecordedRequest const&)>;

FakeReply json_reply(std::string body)
{
    return {200, std::move(body), {{"content-type", "application/json"}}};
}

// Takes no lock: the caller must already hold the state's mutex, as the handlers made by `route`
// do.
FakeReply audio_reply(FakeSpeechService::State& state)
{
    return {200, state.audio, {{"content-type", state.audio_type}}};
}

} // namespace

FakeSpeechService::FakeSpeechService(SpeechService service)
    : m_service(service)
    , m_state(std::make_shared<State>())
{
    // The handler locks before it calls `answer`, so an answer must not lock the mutex again:
    // std::mutex is not recursive.
    auto const route = [this](char const* method, char const* prefix, SpeechAnswer answer) {
        m_server.on_prefix(method, prefix).handle([state = m_state, answer](RecordedRequest const& request) {
            std::lock_guard lock(state->mutex);
            return answer(*state, request);
        });
    };
    // Only the pointer is captured, so the pattern has to outlive the handler, as a string literal
    // does. Doubled braces come out single and the lone {} takes the quoted text: Microsoft's
    // gives {"RecognitionStatus":"Success","DisplayText":"hello world"} by default.
    auto const heard_as = [](char const* pattern) {
        return [pattern](State& state, RecordedRequest const&) {
            return json_reply(fmt::format(fmt::runtime(pattern), text_value(state.heard)));
        };
    };
    auto const audio = [](State& state, RecordedRequest const&) { return audio_reply(state); };
    auto const voices = [](State& state, RecordedRequest const&) { return json_reply(state.voices); };
    switch (service) {
    case SpeechService::Microsoft:
        route("POST", "/speech/recognition/conversation/cognitiveservices/v1",
            heard_as(R"({{"RecognitionStatus":"Success","DisplayText":{}}})"));
        route("POST", "/cognitiveservices/v1", audio);
        route("GET", "/cognitiveservices/voices/list", voices);
        break;
    case SpeechService::Google:
        route("POST", "/v1/speech:recognize", heard_as(R"({{"results":[{{"alternatives":[{{"transcript":{}}}]}}]}})"));
        route("POST", "/v1/text:synthesize", [](State& state, RecordedRequest const&) {
            // Base64 has no character that JSON must escape, so it can stand between the quotes
            // directly.
            return json_reply(fmt::format(R"({{"audioContent":"{}"}})", encoding::base64_encode(state.audio)));
        });
        route("GET", "/v1/voices", voices);
        break;
    case SpeechService::Deepgram:
        route("POST", "/v1/listen",
            heard_as(R"({{"results":{{"channels":[{{"alternatives":[{{"transcript":{}}}]}}]}}}})"));
        route("POST", "/v1/speak", audio);
        break;
    case SpeechService::Cartesia:
        route("POST", "/tts/bytes", audio);
        route("GET", "/voices", voices);
        break;
    case SpeechService::ElevenLabs:
        route("POST", "/v1/text-to-speech/", audio);
        route("GET", "/v1/voices", voices);
        route("GET", "/v1/models", [](State& state, RecordedRequest const&) { return json_reply(state.models); });
        break;
    case SpeechService::OpenAi:
        // The prefix takes a POST under any base path, so the handler tells the requests apart by
        // how their path ends.
        route("POST", "/", [](State& state, RecordedRequest const& request) {
            std::string_view path = request.path;
            // Without a '?' find gives npos and the whole path stays;
            // "/openai/v1/audio/speech?x=1" becomes "/openai/v1/audio/speech", which the ending
            // checks need.
            path = path.substr(0, path.find('?'));
            if (path.ends_with("/audio/transcriptions") || path == "/inference" || path.ends_with("/inference"))
                return json_reply(fmt::format(R"({{"text":{}}})", text_value(state.heard)));
            if (path.ends_with("/audio/speech"))
                return audio_reply(state);
            return FakeReply {404, R"({"error":"no such path"})"};
        });
        break;
    }
}

std::string FakeSpeechService::base() const
{
    if (m_service == SpeechService::Microsoft)
        return fmt::format("http://{{region}}.localhost:{}", m_server.port());
    return m_server.url();
}

void FakeSpeechService::heard(std::string text)
{
    std::lock_guard lock(m_state->mutex);
    m_state->heard = std::move(text);
}

void FakeSpeechService::audio(std::string bytes, std::string content_type)
{
    // Bytes and type change under one lock, so no reply pairs new audio with the old type.
    std::lock_guard lock(m_state->mutex);
    m_state->audio = std::move(bytes);
    m_state->audio_type = std::move(content_type);
}

void FakeSpeechService::voices(std::string body)
{
    std::lock_guard lock(m_state->mutex);
    m_state->voices = std::move(body);
}

void FakeSpeechService::models(std::string body)
{
    std::lock_guard lock(m_state->mutex);
    m_state->models = std::move(body);
}

void FakeSpeechService::refuse(std::string const& method, std::string const& path, int status, std::string body)
{
    m_server.on(method, path).reply(status, std::move(body));
}

void FakeSpeechService::answer_not_json(std::string const& method, std::string const& path)
{
    // The status stays 200, so a client notices the trouble only by the content type or by parsing
    // the body.
    m_server.on(method, path).reply(200, "<html>this is not JSON</html>", {{"content-type", "text/html"}});
}

void FakeSpeechService::never_answer(std::string const& method, std::string const& path)
{
    m_server.on(method, path).never_answer();
}

} // namespace qlm::fakes
