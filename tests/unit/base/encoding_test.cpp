/*
 * Pins down the text encodings: base64 in both alphabets, hexadecimal, percent encoding and
 * character escaping. Tables give known answers and, for some refusals, the exact message. For
 * base64, two slow reference versions, an encoder that goes bit by bit and a decoder that goes
 * digit by digit, stand beside the library's functions; the same input goes through both, and
 * bytes, refusals and messages are compared. The random texts come from a fixed seed, so a failing
 * round comes back on the next run.
 */
#include "core/base/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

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
    // The inputs grow by one byte at a time, so each remainder modulo 3 occurs: one byte left over
    // gives two digits and "==", two bytes give three digits and "=", none gives no padding. The
    // url form has the same digits without the padding.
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
    // The lengths are 0, 37, 74, 111, 148, 185 and 222. Since 37 leaves 1 when divided by 3, they
    // go through whole groups, one byte over and two bytes over in turn.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        SCOPED_TRACE(length);
        std::span<std::uint8_t const> piece(all.data(), length);
        EXPECT_EQ(QLM_MUST(encoding::base64_decode(encoding::base64_encode(piece))),
            Bytes(piece.begin(), piece.end()));
        EXPECT_EQ(QLM_MUST(encoding::base64url_decode(encoding::base64url_encode(piece))),
            Bytes(piece.begin(), piece.end()));
    }
}

// Six bits at a time from the top, the plainest encoder there is: what the fast one must match.
std::string base64_bit_by_bit(std::span<std::uint8_t const> bytes, std::string_view alphabet, bool pad)
{
    std::string text;
    std::size_t const bits = bytes.size() * 8;
    // One digit for each started group of six bits. The single byte "f" has 8 bits, so the loop
    // runs at 0 and at 6 and writes two digits.
    for (std::size_t at = 0; at < bits; at += 6) {
        unsigned digit = 0;
        for (std::size_t bit = at; bit < at + 6; ++bit) {
            // Bit 0 is the top bit of the first byte. Positions past the end count as zero, which
            // fills up the last digit: "f" is 01100110, read as 011001 (25, 'Z') and 100000 (32,
            // 'g').
            unsigned const value = bit < bits ? (bytes[bit / 8] >> (7 - bit % 8)) & 1U : 0U;
            digit = (digit << 1) | value;
        }
        text.push_back(alphabet[digit]);
    }
    // Padding brings the text to a multiple of four, so "Zg" becomes "Zg==". Empty input has
    // length 0 and gets none.
    while (pad && text.size() % 4 != 0)
        text.push_back('=');
    return text;
}

TEST(Encoding, Base64OfEveryLengthMatchesTheBitByBitEncoding)
{
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    // 256 bytes are 85 groups of three and one byte over, which is why the text ends in "==". This
    // literal checks the encoder independently of the bit-by-bit version.
    EXPECT_EQ(encoding::base64_encode(all),
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xN"
        "Tk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqb"
        "nJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp"
        "6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==");
    // Every length and start, so that both the wide steps and the groups after them are met.
    std::string_view const standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string_view const url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t start = 0; start < 7; ++start) {
        for (std::size_t length = 0; start + length <= 80; ++length) {
            SCOPED_TRACE(testing::Message() << start << "+" << length);
            // The piece starts at byte 170 at the earliest and ends before 250, since start +
            // length is at most 80; that stays inside the 256 bytes of the buffer.
            std::span<std::uint8_t const> piece(all.data() + 170 + start, length);
            EXPECT_EQ(encoding::base64_encode(piece), base64_bit_by_bit(piece, standard, true));
            EXPECT_EQ(encoding::base64url_encode(piece), base64_bit_by_bit(piece, url, false));
            // The text already holds one character, so the appended digits start at an odd
            // position in the string.
            std::string appended = "{";
            encoding::base64_append(appended, piece);
            EXPECT_EQ(appended, "{" + base64_bit_by_bit(piece, standard, true));
        }
    }
}

TEST(Encoding, Base64DecodersRefuseWhatNoEncoderWrites)
{
    struct Case {
        char const* name;
        char const* text;
    };
    // A decoder must refuse unused bits that are not zero, or several texts would decode to the
    // same bytes. In "Zh==" the 'h' is 33, or 100001, and its low four bits belong to no byte; in
    // "Zm9=" the '9' is 61, or 111101, with the low two bits unused.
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
    // The url form is written without padding, so '=' is a foreign character here. Five digits are
    // refused because the fifth carries six bits, too few for a byte.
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

// A digit at a time into bytes pushed one by one, as the decoders answered before they looked groups
// up with their bits in place: what the fast ones must accept, refuse and say, case for case.
Result<Bytes> base64_decode_group_by_group(std::string_view text, bool url)
{
    std::string_view const alphabet = url
        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string_view const kind = url ? "base64url" : "base64";
    // Value of each digit by its byte, with -1 for a byte outside the alphabet. Zero cannot mark
    // those, because it is the value of 'A'.
    std::array<int, 256> table {};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    std::string_view digits = text;
    if (url) {
        // Remainders 2 and 3 stand for one and two bytes at the end; a remainder of 1 leaves six
        // bits, which make no byte.
        if (text.size() % 4 == 1)
            return failf(ErrorKind::Parse, "invalid base64url: length {} cannot be decoded", text.size());
    } else {
        if (text.size() % 4 != 0)
            return failf(ErrorKind::Parse, "invalid base64: length {} is not a multiple of 4", text.size());
        std::size_t padding = 0;
        // At most two '=' are taken off, so further ones remain among the digits and are refused
        // as characters. "====" leaves "==" and fails at offset 0; "A===" leaves "A=" and fails at
        // offset 1.
        while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
            ++padding;
        digits = text.substr(0, text.size() - padding);
    }
    Bytes out;
    std::uint32_t group = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed and would
        // index before the table.
        auto const byte = static_cast<unsigned char>(digits[i]);
        if (table[byte] < 0) {
            // Visible ASCII is quoted as it is. Blanks, control bytes and high bytes are written
            // as hex, which keeps the message readable and valid as text.
            if (byte >= 0x21 && byte < 0x7f)
                return failf(ErrorKind::Parse, "invalid {}: character '{}' at offset {}", kind, digits[i], i);
            return failf(ErrorKind::Parse, "invalid {}: byte 0x{:02x} at offset {}", kind, byte, i);
        }
        // Four digits of six bits fill 24 bits, which the branch below takes apart into three
        // bytes from the top. The casts to eight bits drop the higher bits.
        group = (group << 6) | static_cast<std::uint32_t>(table[byte]);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // Two digits hold 12 bits, of which 8 are used and 4 must be zero; three hold 18, of which 16
    // are used and 2 must be zero. A count of 1 cannot get here, because the length checks above
    // rule it out.
    if ((count == 2 && (group & 0x0f) != 0) || (count == 3 && (group & 0x03) != 0))
        return failf(ErrorKind::Parse, "invalid {}: unused bits at the end are not zero", kind);
    // For "Zg" the group is 25 * 64 + 32 = 0x660, and shifting out the four unused bits leaves
    // 0x66, the letter 'f'.
    if (count == 2)
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    if (count == 3) {
        // For "Zm8" the group is 0x199bc: shifted by 10 it gives 0x66 ('f'), and shifted by 2 its
        // low byte is 0x6f ('o').
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

// Puts the text through the reference and the library in both alphabets, whichever one it was
// written for. A disagreement on acceptance is a fatal failure, but that ends only this function,
// so a caller with a loop has to ask HasFatalFailure() to stop.
void expect_same_decoding(std::string_view text)
{
    SCOPED_TRACE(testing::Message() << '"' << text << '"');
    for (bool const url : { false, true }) {
        auto const expected = base64_decode_group_by_group(text, url);
        auto const got = url ? encoding::base64url_decode(text) : encoding::base64_decode(text);
        // This has to be an ASSERT: the lines below read the value or the error of both results
        // according to expected alone.
        ASSERT_EQ(got.has_value(), expected.has_value()) << (url ? "url" : "standard");
        if (expected)
            EXPECT_EQ(*got, *expected);
        else
            EXPECT_EQ(got.error().message(), expected.error().message());
    }
}

TEST(Encoding, Base64DecodersAnswerAwkwardTextsAsBefore)
{
    struct Case {
        char const* text;
        char const* standard; // the refusal, or nullptr when accepted
    };
    // Faults are placed at the first digit, at the start of a later group and at the last digit,
    // so that the offset is checked wherever a decoder may notice the fault. The literal with \xff
    // is split in two because the A's after it would otherwise be read as more hex digits of the
    // escape.
    Case const cases[] = {
        { "", nullptr },
        { "====", "invalid base64: character '=' at offset 0" },
        { "A===", "invalid base64: character '=' at offset 1" },
        { "AA==", nullptr },
        { "AAA=", nullptr },
        { "AB==", "invalid base64: unused bits at the end are not zero" },
        { "AAB=", "invalid base64: unused bits at the end are not zero" },
        { "AAAA=AAA", "invalid base64: character '=' at offset 4" },
        { "AAAAAAA*", "invalid base64: character '*' at offset 7" },
        { "*AAAAAAA", "invalid base64: character '*' at offset 0" },
        { "AAAA AAA", "invalid base64: byte 0x20 at offset 4" },
        { "AAAAAAAAAAA\t", "invalid base64: byte 0x09 at offset 11" },
        { "AAAA\xff" "AAA", "invalid base64: byte 0xff at offset 4" },
        { "AAAAAAA", "invalid base64: length 7 is not a multiple of 4" },
        { "A", "invalid base64: length 1 is not a multiple of 4" },
        { "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", nullptr },
        { "////////////////////////////////////////////////////////////////", nullptr },
        { "________________________________________________________________",
            "invalid base64: character '_' at offset 0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const result = encoding::base64_decode(c.text);
        if (c.standard == nullptr)
            EXPECT_TRUE(result) << result.error().message();
        else
            EXPECT_EQ(result ? std::string("accepted") : result.error().message(), c.standard);
        expect_same_decoding(c.text);
    }
    // A NUL inside the text is a stray byte, not its end.
    expect_same_decoding(std::string_view("AAAA\0AAA", 8));
}

TEST(Encoding, Base64DecodersAnswerRandomTextsAsBefore)
{
    // Mostly digits of both alphabets, with padding, blanks, line breaks and high bytes among them,
    // of every length up to a few groups; and whole encodings of random bytes with one byte changed.
    std::string_view const characters
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_====  \n\r\t*.\xc3\xa9\x80\xff";
    // The seed is constant and the standard fixes the sequence of mt19937, so the texts are the
    // same on each run.
    std::mt19937 random(64);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 41, 'A');
        // Most texts take their characters from the alphabet alone, so that they reach the end.
        std::size_t const spread = round % 4 == 0 ? characters.size() : 64;
        for (auto& c : text)
            c = characters[random() % spread];
        // Happens in about half of the even rounds, so that padding meets texts whose length and
        // last bits may or may not allow it.
        if (round % 2 == 0 && !text.empty() && random() % 2 == 0)
            text.back() = '=';
        expect_same_decoding(text);
        // Stops at the first disagreement, which would otherwise be followed by thousands more
        // from the same cause.
        if (HasFatalFailure())
            return;
    }
    for (int round = 0; round < 5000; ++round) {
        Bytes data(random() % 200);
        for (auto& byte : data)
            byte = static_cast<std::uint8_t>(random());
        // The whole encoding is compared first, then the same text with one character replaced.
        // The replacement is drawn at random and may equal the old character, which does no harm
        // since the reference gives the expected answer.
        for (std::string text : { encoding::base64_encode(data), encoding::base64url_encode(data) }) {
            expect_same_decoding(text);
            if (!text.empty())
                text[random() % text.size()] = characters[random() % characters.size()];
            expect_same_decoding(text);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(Encoding, Hex)
{
    // Bytes such as 0x00 and 0x0f need their leading zero: without it the text would be shorter
    // and could not be split back into pairs.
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
    // Number parsers such as strtoul accept a sign or a 0x prefix, so a decoder built on one would
    // let "+1" or "0x12" through.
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

TEST(Encoding, PercentEncodeKeepsWhatEachAddressPieceNames)
{
    constexpr std::string_view RESERVED = "a b+c/d?e#f&g=h~i*j:k@l'm%n";
    struct Case {
        char const* piece;
        std::string_view kept;
        bool blank_as_plus;
        std::string_view text;
        std::string_view encoded;
    };
    // Letters and digits stay whatever the kept set is, and the other bytes stay only if it names
    // them. Thus '~' becomes %7E in the first row and stays in the second. The kept set is asked
    // before the blank rule: with " " kept, "a b" is unchanged even though blanks may become plus.
    Case const cases[] = {
        {"hub and service query", "-._", false, RESERVED,
            "a%20b%2Bc%2Fd%3Fe%23f%26g%3Dh%7Ei%2Aj%3Ak%40l%27m%25n"},
        {"unreserved", "-._~", false, RESERVED, "a%20b%2Bc%2Fd%3Fe%23f%26g%3Dh~i%2Aj%3Ak%40l%27m%25n"},
        {"form of a ComfyUI view", "*-._", true, RESERVED,
            "a+b%2Bc%2Fd%3Fe%23f%26g%3Dh%7Ei*j%3Ak%40l%27m%25n"},
        {"path segment", "-._~!$&'()*+,;=:@", false, RESERVED, "a%20b+c%2Fd%3Fe%23f&g=h~i*j:k@l'm%25n"},
        {"trash path", "/-_.~", false, RESERVED, "a%20b%2Bc/d%3Fe%23f%26g%3Dh~i%2Aj%3Ak%40l%27m%25n"},
        {"nothing kept", "", false, "-._~", "%2D%2E%5F%7E"},
        {"letters and digits always", "", false, "AZaz09", "AZaz09"},
        {"UTF-8 bytes", "-._~", false, "\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
        {"control and high bytes", "-._~", false, std::string_view("\x00\x7F\xFF", 3), "%00%7F%FF"},
        {"blanks as plus", "-._", true, "  a  ", "++a++"},
        {"a kept blank stays a blank", " ", true, "a b", "a b"},
        {"empty", "-._~", true, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(encoding::percent_encode(c.text, c.kept, c.blank_as_plus), c.encoded);
    }
}

TEST(Encoding, PercentDecodeTakesOnlyWholeEscapes)
{
    struct Case {
        std::string_view text;
        bool plus_as_blank;
        std::string_view decoded;
    };
    // An escape counts only with two hex digits after the '%'; otherwise the '%' stays and reading
    // goes on behind it, so "%%41" gives "%A". The output is not decoded again: "%2541" gives
    // "%41". For the same reason "%2B" remains a plus when bare plus signs turn into blanks.
    Case const cases[] = {
        {"%41%6a%6A", false, "Ajj"},
        {"%C3%A9", false, "\xC3\xA9"},
        {"%FF%00", false, std::string_view("\xFF\0", 2)},
        {"%", false, "%"},
        {"a%4", false, "a%4"},
        {"%zz%4g", false, "%zz%4g"},
        {"%%41", false, "%A"},
        {"%2541", false, "%41"},
        {"a+b", false, "a+b"},
        {"a+b%2B", true, "a b+"},
        {"", true, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encoding::percent_decode(c.text, c.plus_as_blank), c.decoded);
    }

    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(encoding::percent_decode(encoding::percent_encode(all, "-._~")), all);
    // Blanks travel as '+' here. That is reversible because '+' is not in the kept set and is
    // written as %2B, but both calls must be given the flag.
    EXPECT_EQ(encoding::percent_decode(encoding::percent_encode(all, "-._", true), true), all);
}

TEST(Encoding, EscapeMarkupWritesEachCallersQuotes)
{
    using Entities = std::initializer_list<encoding::Escape>;
    // An empty list still escapes '<', '>' and '&', as the first row below shows; the lists add
    // the quotes. They are named locals because copying an initializer_list does not copy its
    // rows, which must outlive the table of cases.
    Entities const xml_text = {};
    Entities const html = {{'"', "&quot;"}, {'\'', "&#39;"}};
    Entities const ssml_attribute = {{'\'', "&apos;"}, {'"', "&quot;"}};
    Entities const jinja = {{'"', "&#34;"}, {'\'', "&#39;"}};
    struct Case {
        char const* name;
        Entities entities;
        std::string_view text;
        std::string_view escaped;
    };
    // The function does not recognise entities that are already there: "&amp;" becomes
    // "&amp;amp;". Text must therefore be escaped exactly once.
    Case const cases[] = {
        {"XML text", xml_text, "a<b>&\"'", "a&lt;b&gt;&amp;\"'"},
        {"HTML", html, "a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
        {"SSML attribute", ssml_attribute, "a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"Jinja", jinja, "a<b>&\"'", "a&lt;b&gt;&amp;&#34;&#39;"},
        {"an entity is escaped again", html, "&amp;&#39;", "&amp;amp;&amp;#39;"},
        {"UTF-8 and blanks as they are", html, " \xC3\xA9 \t\n", " \xC3\xA9 \t\n"},
        {"NUL as it is", xml_text, std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
        {"empty", jinja, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoding::escape_markup(c.text, c.entities), c.escaped);
    }

    // Any table, such as an iCalendar text's backslashes; a character without a row stays.
    constexpr encoding::Escape ICS[] = {{'\\', "\\\\"}, {';', "\\;"}, {',', "\\,"}, {'\n', "\\n"}};
    // Each character of the input is looked up once and the replacement is not looked at again, so
    // the backslash put before ';' is not doubled. The '\r' has no row and stays.
    EXPECT_EQ(encoding::escape_characters("a\\b;c,d\ne\rf&", ICS), "a\\\\b\\;c\\,d\\ne\rf&");
    // Unlike escape_markup(), this function has no built-in rows, so markup characters pass
    // through an empty table.
    EXPECT_EQ(encoding::escape_characters("<&>", {}), "<&>");
}

} // namespace
} // namespace qlm
