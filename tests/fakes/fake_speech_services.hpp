#pragma once

#include "tests/fakes/fake_http_server.hpp"

#include <memory>
#include <string>
#include <vector>

// The outside hearing and speaking services on 127.0.0.1, as far as the node asks them. Each
// records every request; each answers as the service does until the test makes a path refuse,
// answer with a body that is not JSON, or never answer.
namespace qlm::fakes {

enum class SpeechService {
    Microsoft, // recognition with "DisplayText", SSML synthesis, the voices list
    Google, // speech:recognize, text:synthesize with "audioContent", voices
    Deepgram, // listen, speak
    Cartesia, // tts/bytes, voices
    ElevenLabs, // text-to-speech, voices, models
    // audio/transcriptions (a multipart form) and audio/speech under any base path, and a whisper
    // server's /inference; Groq's at http://api.groq.com.localhost:PORT/openai/v1.
    OpenAi,
};

class FakeSpeechService {
public:
    explicit FakeSpeechService(SpeechService service);

    // "http://127.0.0.1:PORT"; for Microsoft "http://{region}.localhost:PORT", any region reaching it.
    std::string base() const;
    unsigned short port() const { return m_server.port(); }

    // What recognition answers (trimmed by no one: the node trims).
    void heard(std::string text);
    // The bytes synthesis answers (Google: in Base64 as "audioContent"), with this content type.
    void audio(std::string bytes, std::string content_type = "audio/mpeg");
    // The body of the voices list, and of ElevenLabs' models list, as the service sends them.
    void voices(std::string body);
    void models(std::string body);

    // From now on every request to this path (its query ignored) gets this answer instead.
    void refuse(std::string const& method, std::string const& path, int status, std::string body);
    void answer_not_json(std::string const& method, std::string const& path);
    void never_answer(std::string const& method, std::string const& path);

    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    FakeHttpServer& server() { return m_server; }

    struct State;

private:
    SpeechService m_service;
    FakeHttpServer m_server;
    std::shared_ptr<State> m_state;
};

} // namespace qlm::fakes
