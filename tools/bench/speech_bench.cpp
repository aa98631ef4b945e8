// tts-google-decode: speech::speak through a stand-in Google text-to-speech on 127.0.0.1 whose
// "audioContent" carries 20 MB of audio, from the request to the decoded bytes, against `curl`
// fetching the same answer and Debian's `base64 -d` decoding its audioContent: seconds of the best
// of three.

#include "core/base/encoding.hpp"
#include "core/process/process.hpp"
#include "core/speech/speech.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include "tools/bench/bench.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace stdfs = std::filesystem;

// Puts 20,000,000 bytes of made-up audio into one canned JSON answer, serves it from a server
// inside this process, and times two clients of it. The server and the variable naming its address
// must be in place before the first call to speak, and the server has to live until the curl runs
// are over.
int main(int argc, char** argv)
{
    if (!qlm::bench::selected("tts-google-decode", argc, argv))
        return 0;
    std::string audio(20'000'000, '\0');
    // The pattern is the same on each run and varies from byte to byte: i = 0 gives 0, i = 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<char>((i * 2654435761U) >> 13);
    auto const content = qlm::encoding::base64_encode(audio);
    qlm::fakes::FakeHttpServer google;
    google.on("POST", "/v1/text:synthesize").reply(200, R"({"audioContent":")" + content + R"("})",
        {{"content-type", "application/json"}});
    ::setenv("QLM_BASE_GOOGLE_TTS", google.url().c_str(), 1);

    qlm::config::SpeechConfig settings;
    settings.tts_kind = "google";
    settings.tts_secret = "bench-key";
    double const ours = qlm::bench::best_seconds(3, [&] {
        auto spoken = qlm::speech::speak("Hello", std::nullopt, settings, {}, {});
        // A short decode would look fast, so a wrong length ends the benchmark instead of being
        // timed.
        if (!spoken || spoken->bytes.size() != audio.size()) {
            std::fprintf(stderr, "%s\n", spoken ? "wrong length" : spoken.error().message().c_str());
            std::exit(1);
        }
    });

    qlm::bench::Scratch const scratch_folder("qlm-bench-speech");
    auto const& scratch = scratch_folder.path();
    stdfs::create_directories(scratch);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the shell command reads the file.
    std::ofstream(scratch / "content.b64", std::ios::binary) << content;
    auto const answer = (scratch / "answer.json").string();
    auto const encoded = (scratch / "content.b64").string();
    // Doubled braces are fmt's escape for single ones. base64 decodes the copy written above, so
    // the baseline spends no time on taking the field out of the JSON.
    auto const fetch_and_decode = qlm::ProcessOptions::shell(fmt::format(
        "curl -sS -o '{}' -H 'content-type: application/json' --data-binary '{{\"input\":{{\"text\":\"Hello\"}}}}' "
        "'{}' && base64 -d '{}' > /dev/null",
        answer, google.url("/v1/text:synthesize?key=bench-key"), encoded));
    double const baseline = qlm::bench::best_seconds(3, [&] {
        auto ran = qlm::Process::run(fetch_and_decode, {.time_limit = std::chrono::minutes(5)});
        if (!ran || !ran->status.success()) {
            std::fprintf(stderr, "the baseline failed: %s\n", ran ? ran->stderr_bytes.c_str() : ran.error().message().c_str());
            std::exit(1);
        }
    });
    qlm::bench::report("tts-google-decode", ours, baseline, "s");
    return 0;
}
