#pragma once

#include "core/speech/speech.hpp"

#include "core/process/process.hpp"

#include "tests/fakes/fake_speech_services.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <string>

namespace qlm::speech::testing {

// A fake service on 127.0.0.1 that the base address variable points at for one test. Routes the
// test adds to `server` win over the service's own answers.
struct FakeService {
    FakeService(fakes::SpeechService service, char const* variable)
        : fake(service)
        , env(variable, fake.base().c_str())
    {
    }
    fakes::FakeSpeechService fake;
    fakes::FakeHttpServer& server = fake.server();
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

// Runs a program of the system to its end; false when it could not run or failed.
inline bool ran(std::string program, std::vector<std::string> args)
{
    ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto const done = Process::run(std::move(options), {.time_limit = std::chrono::seconds(120)});
    return done && done->status.success();
}

// Debian's espeak-ng says the sentence into `folder`/said.wav; sox makes the other forms beside it:
// said-48k.wav and said-16k.wav (mono), said.ogg and said.mp3 (48 kHz mono).
inline bool spoken_fixtures(std::filesystem::path const& folder, std::string const& sentence)
{
    auto const at = [&](char const* name) { return (folder / name).string(); };
    bool made = ran("espeak-ng", {"-w", at("said.wav"), sentence});
    for (auto const* name : {"said-48k.wav", "said.ogg", "said.mp3"})
        made = made && ran("sox", {at("said.wav"), "-r", "48000", "-c", "1", at(name)});
    return made && ran("sox", {at("said.wav"), "-r", "16000", "-c", "1", at("said-16k.wav")});
}

inline EngineAccess no_engine()
{
    return {"http://127.0.0.1:1", "token"};
}

} // namespace qlm::speech::testing
