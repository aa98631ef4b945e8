#include "core/base/encoding.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

using encoding::Bytes;

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(Encoding, Base64RoundTripsRfc4648Vectors)
{
    struct Case {
        char const* input;
        char const* standard;
        char const* url;
    };
    Case const cases[] = {
        { "", "", "" },
        { "f", "Zg==", "Zg" },
        { "fo", "Zm8=", "Zm8" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg==", "Zm9vYg" },
        { "fooba", "Zm9vYmE=", "Zm9vYmE" },
        { "foobar", "Zm9vYmFy", "Zm9vYmFy" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(encoding::base64_encode(std::string_view(c.input)), c.standard);
        EXPECT_EQ(encoding::base64url_encode(std::string_view(c.input)), c.url);
        EXPECT_EQ(QLM_MUST(encoding::base64_decode(c.standard)), bytes(c.input));
        EXPECT_EQ(QLM_MUST(encoding::base64url_decode(c.url)), bytes(c.input));
        // Appended, the text follows what was there and nothing else changes.
        std::string text = "{\"b64\":\"";
        encoding::base64_append(text, encoding::bytes_of(c.input));
        EXPECT_EQ(text, "{\"b64\":\"" + std::string(c.standard));
    }

    // The two alphabets differ in the last two digits.
    Bytes high = { 0xfb, 0xff, 0xbf };
    EXPECT_EQ(encoding::base64_encode(high), "+/+/");
    EXPECT_EQ(encoding::base64url_encode(high), "-_-_");
    EXPECT_EQ(QLM_MUST(encoding::base64_decode("+/+/")), high);
    EXPECT_EQ(QLM_MUST(encoding::base64url_decode("-_-_")), high);
}

TEST(Encoding, Base64EveryByteValueRoundTrips)
{
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        SCOPED_TRACE(length);
        std::span<std::uint8_t const> piece(all.data(), length);
        EXPECT_EQ(QLM_MUST(encoding::base64_decode(encoding::base64_encode(piece))),
            Bytes(piece.begin(), piece.end()));
        EXPECT_EQ(QLM_MUST(encoding::base64url_decode(encoding::base64url_encode(piece))),
            Bytes(piece.begin(), piece.end()));
    }
}

TEST(Encoding, Base64DecodersRefuseWhatNoEncoderWrites)
{
    struct Case {
        char const* name;
        char const* text;
    };
    Case const standard[] = {
        { "missing padding", "Zg" },
        { "short padding", "Zg=" },
        { "too much padding", "Z===" },
        { "only padding", "====" },
        { "padding in the middle", "Zg==Zm8=" },
        { "padding inside a group", "Z=g=" },
        { "url alphabet", "-_-_" },
        { "white space", "Zm9v Yg==" },
        { "line break", "Zm9v\nYmFy" },
        { "non-zero bits after one byte", "Zh==" },
        { "non-zero bits after two bytes", "Zm9=" },
        { "high byte", "Zm9\xc3\xa9" },
    };
    for (auto const& c : standard) {
        SCOPED_TRACE(c.name);
        auto result = encoding::base64_decode(c.text);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(ErrorKind::Parse));
    }
    Case const url[] = {
        { "padding", "Zg==" },
        { "one digit left over", "Zm9vY" },
        { "standard alphabet", "+/+/" },
        { "non-zero bits", "Zh" },
        { "non-zero bits after two bytes", "Zm9" },
    };
    for (auto const& c : url) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(encoding::base64url_decode(c.text));
    }
    EXPECT_EQ(
        encoding::base64_decode("Zm9v*mFy").error().message(), "invalid base64: character '*' at offset 4");
}

TEST(Encoding, Hex)
{
    Bytes sample = { 0x00, 0xab, 0x0f, 0xff, 0x10 };
    EXPECT_EQ(encoding::hex_encode(sample), "00ab0fff10");
    EXPECT_EQ(encoding::hex_encode(Bytes {}), "");
    EXPECT_EQ(QLM_MUST(encoding::hex_decode("00ab0fff10")), sample);
    EXPECT_EQ(QLM_MUST(encoding::hex_decode("00AB0FfF10")), sample) << "either case";
    EXPECT_EQ(QLM_MUST(encoding::hex_decode("")), Bytes {});

    struct Case {
        char const* name;
        char const* text;
    };
    Case const bad[] = {
        { "odd length", "abc" },
        { "letter beyond f", "0g" },
        { "sign", "+1" },
        { "space", "ab cd" },
        { "prefix", "0x12" },
    };
    for (auto const& c : bad) {
        SCOPED_TRACE(c.name);
        auto result = encoding::hex_decode(c.text);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(ErrorKind::Parse));
    }
    EXPECT_EQ(encoding::hex_decode("0g").error().message(), "invalid hexadecimal: character 'g' at offset 1");
}

} // namespace
} // namespace qlm
