// Feeds recordings, as a browser or a phone uploads them, to the WAV reader: nothing may crash, a
// recording that reads keeps its bytes whole and its samples are bytes of it; and a recording
// made of the input, with the rate its first bytes give, reads back to those samples and rate.
#include "core/speech/speech.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace qlm;

void put32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xff);
}

void put16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

// A 16-bit mono PCM file: RIFF, "fmt " and "data".
std::string wav_of(std::string_view samples, std::uint32_t rate)
{
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(36 + samples.size()));
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, static_cast<std::uint32_t>(samples.size()));
    out += samples;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const input = fuzz::text_of(data, size);
    if (auto const read = speech::read_wav(input)) {
        fuzz::check(read->wav == input, "a recording keeps its bytes");
        fuzz::check(input.find(read->pcm, 12) != std::string_view::npos, "a recording's samples are its bytes");
    }
    if (size < 4)
        return 0;
    std::uint32_t rate = 0;
    for (int i = 3; i >= 0; --i)
        rate = rate << 8 | data[i];
    auto const samples = input.substr(4);
    auto const made = speech::read_wav(wav_of(samples, rate));
    fuzz::check(made && made->pcm == samples && made->sample_rate == rate, "a made recording reads back");
    return 0;
}
