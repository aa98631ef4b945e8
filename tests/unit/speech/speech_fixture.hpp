#pragma once

#include "core/speech/speech.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace qlm::speech::testing {

// A fake service on 127.0.0.1 that the base address variable points at for one test.
struct FakeService {
    explicit FakeService(char const* variable, bool regional = false)
        : env(variable,
              (regional ? fmt::format("http://{{region}}.localhost:{}", server.port()) : server.url()).c_str())
    {
    }
    fakes::FakeHttpServer server;
    test_support::ScopedEnv env;
};

inline std::string le32(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A mono 16-bit PCM recording of these samples at this rate.
inline std::string wav_of(std::string const& samples, std::uint32_t rate)
{
    std::string format = std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) + std::string("\x02\x00\x10\x00", 4);
    std::string chunks = "fmt " + le32(16) + format + "data" + le32(static_cast<std::uint32_t>(samples.size())) + samples;
    return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

// Speaking of that kind with the key stored as tts_api_key.
inline config::SpeechConfig speaking(char const* kind)
{
    config::SpeechConfig settings;
    settings.tts_kind = kind;
    settings.tts_secret = "secret:tts_api_key";
    return settings;
}

inline EngineAccess no_engine()
{
    return {"http://127.0.0.1:1", "token"};
}

} // namespace qlm::speech::testing
