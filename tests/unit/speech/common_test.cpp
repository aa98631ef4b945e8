/*
 * Checks resolve_secret and read_wav on values held in memory, with tables of named cases. A
 * secret field is looked up in a small map or taken as the key itself. The WAV recordings are put
 * together from nested builders: le32 writes the numbers, chunk and fmt_chunk make the parts, and
 * riff wraps them. A builder can also claim a false size, which is how damaged recordings are
 * made.
 */
#include "core/speech/speech.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qlm::speech {
namespace {

TEST(SpeechSecrets, KeyFieldsGiveTheKeyTheyName)
{
    // The map holds an entry with an empty name and one differing only in case, so a lookup that
    // skipped empty names or folded case would give a visibly different key. The last two entries
    // exist but must not be given out.
    config::Secrets const secrets {{"stt_api_key", "k1"}, {"", "empty-name"}, {"Stt_api_key", "other"},
        {"account_token", "node"}, {"api_key_desktop", "window"}};
    struct Case {
        char const* name;
        std::optional<std::string> field;
        std::optional<std::string> key;
    } const cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"reference", "secret:stt_api_key", "k1"},
        {"reference to a missing entry", "secret:nothing", std::nullopt},
        {"exactly the prefix looks up the empty name", "secret:", "empty-name"},
        {"names are not trimmed", "secret: stt_api_key", std::nullopt},
        {"names are case-sensitive", "secret:STT_API_KEY", std::nullopt},
        {"a prefix in another case is a key", "Secret:stt_api_key", "Secret:stt_api_key"},
        {"shorter than the prefix", "secret", "secret"},
        {"the empty text is an empty key", "", ""},
        {"a key itself", "sk-123", "sk-123"},
        {"the node's own credentials are never given", "secret:account_token", std::nullopt},
        {"nor its access keys", "secret:api_key_desktop", std::nullopt},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Both sides are optionals, so an empty key and no key at all count as different results.
        EXPECT_EQ(resolve_secret(test.field, secrets), test.key);
    }
}

// Lowest byte first whatever the host's byte order: 48000 is 0xBB80 and becomes 80 BB 00 00.
std::string le32(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// The size field follows the body unless one is given, so a header can claim more than is there.
// No pad byte is added after an odd body; the caller must append it.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> size = std::nullopt)
{
    return std::string(id) + le32(size.value_or(static_cast<std::uint32_t>(body.size()))) + std::string(body);
}

std::string fmt_chunk(std::uint32_t rate)
{
    // PCM, mono, the rate, bytes per second, block align, 16 bits.
    return chunk("fmt ", std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) + std::string("\x02\x00\x10\x00", 4));
}

// The size counts the four letters "WAVE" and the chunks, but not the eight bytes before them. A
// 24-byte format chunk and 16 samples with their 8-byte header give 24 + 24 + 4 = 52.
std::string riff(std::string const& chunks)
{
    return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

TEST(SpeechWav, RecordingsAreReadWithinTheirBytes)
{
    std::string const samples = "abcdefghijklmnop";
    // No pcm means that nothing may be read, and the rate is then not compared. Sizes that claim
    // too much differ by chunk: data claiming 1000 bytes with 16 present gives those 16, while an
    // unknown chunk claiming 0xFFFFFFFF hides the data behind it. Adding that size to an offset in
    // 32 bits would step one byte back instead of forward.
    struct Case {
        char const* name;
        std::string bytes;
        std::optional<std::string> pcm;
        std::uint32_t rate;
    } const cases[] = {
        {"plain", riff(fmt_chunk(48000) + chunk("data", samples)), samples, 48000},
        {"data before fmt counts as 16 kHz", riff(chunk("data", samples) + fmt_chunk(48000)), samples, 16000},
        {"an odd chunk and its pad byte", riff(chunk("LIST", "abc") + std::string(1, '\0') + fmt_chunk(22050) + chunk("data", samples)),
            samples, 22050},
        {"data past the end is cut at the end", riff(fmt_chunk(8000) + chunk("data", samples, 1000)), samples, 8000},
        {"a data size of 0", riff(fmt_chunk(8000) + chunk("data", "") + std::string(8, 'x')), std::string(), 8000},
        {"a size near 4 GiB neither wraps nor reads past the end",
            riff(fmt_chunk(8000) + chunk("junk", std::string(8, 'j'), 0xFFFFFFFF) + chunk("data", samples)), std::nullopt,
            0},
        {"data of 4 GiB is cut at the end", riff(fmt_chunk(8000) + chunk("data", samples, 0xFFFFFFFF)), samples, 8000},
        {"no data chunk", riff(fmt_chunk(8000) + chunk("junk", std::string(20, 'j'))), std::nullopt, 0},
        {"not RIFF", "RIFX" + riff(fmt_chunk(8000) + chunk("data", samples)).substr(4), std::nullopt, 0},
        {"not WAVE", riff(fmt_chunk(8000) + chunk("data", samples)).replace(8, 4, "AVI "), std::nullopt, 0},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const wav = read_wav(test.bytes);
        // Both must agree on whether there is a recording, which makes the dereferences below
        // valid.
        ASSERT_EQ(wav.has_value(), test.pcm.has_value());
        if (!wav)
            continue;
        EXPECT_EQ(wav->pcm, *test.pcm);
        EXPECT_EQ(wav->sample_rate, test.rate);
        // The whole input is kept as it came, even where its header claims a wrong size.
        EXPECT_EQ(wav->wav, test.bytes);
    }
}

TEST(SpeechWav, FortyThreeBytesAreTooFew)
{
    // A whole recording with one sample byte less than the 44-byte minimum.
    auto const whole = riff(fmt_chunk(8000) + chunk("data", "", 0));
    // 12 bytes of RIFF header, 24 of format chunk and 8 of data header, with no samples.
    ASSERT_EQ(whole.size(), 44U);
    EXPECT_TRUE(read_wav(whole).has_value());
    EXPECT_FALSE(read_wav(whole.substr(0, 43)).has_value());
}

} // namespace
} // namespace qlm::speech
