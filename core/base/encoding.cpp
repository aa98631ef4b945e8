/*
 * Converts bytes to and from base64, base64url, hexadecimal and percent-encoded text, and escapes
 * characters for markup. Both base64 forms share one encoder and one decoder and differ in the
 * tables handed to them and in padding; the tables are built at compile time and are the only data
 * the functions share. The public functions check the length and strip padding before the shared
 * decoder runs. Base64 and hexadecimal decoding stop with an error at the first bad character,
 * whereas percent_decode keeps what it cannot decode.
 */
#include "core/base/encoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace qlm::encoding {

namespace {

// A character's position is its value ('A' is 0, 'a' is 26, '/' is 63), and every table below is
// derived from it, so the order must not change.
constexpr std::string_view STANDARD_ALPHABET
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in the values 62 and 63 alone.
constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int8_t NOT_A_DIGIT = -1;

using DecodeTable = std::array<std::int8_t, 256>;

// Maps a byte to its digit value. The table is filled first because a plain 0 would read as 'A',
// and the index is cast because a signed char from 0x80 up would be negative.
constexpr DecodeTable decode_table(std::string_view alphabet)
{
    DecodeTable table {};
    table.fill(NOT_A_DIGIT);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr DecodeTable STANDARD_TABLE = decode_table(STANDARD_ALPHABET);
constexpr DecodeTable URL_TABLE = decode_table(URL_ALPHABET);

// Two digits for every twelve bits: a group of three bytes is two look-ups and two stores.
using PairTable = std::array<std::array<char, 2>, 4096>;

// The upper six bits of the index pick the first character and the lower six the second. The bytes
// of "Man" are 0x4d616e; the first twelve bits, 0x4d6 or 1238, split into 19 and 22 and give "TW".
constexpr PairTable pair_table(std::string_view alphabet)
{
    PairTable table {};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return table;
}

constexpr PairTable STANDARD_PAIRS = pair_table(STANDARD_ALPHABET);
constexpr PairTable URL_PAIRS = pair_table(URL_ALPHABET);

// The pairs serve whole groups and the single digits the one or two bytes left over, so both must
// come from the same alphabet.
struct Base64Alphabet {
    std::string_view digits;
    PairTable const& pairs;
};

constexpr Base64Alphabet BASE64_STANDARD {STANDARD_ALPHABET, STANDARD_PAIRS};
constexpr Base64Alphabet BASE64_URL {URL_ALPHABET, URL_PAIRS};

// Puts the first byte in the highest bits on any machine: 01 02 up to 08 becomes
// 0x0102030405060708. memcpy is used because the address need not be aligned.
std::uint64_t load_word_big_endian(std::uint8_t const* in)
{
    std::uint64_t word = 0;
    std::memcpy(&word, in, sizeof word);
    if constexpr (std::endian::native == std::endian::little)
        word = std::byteswap(word);
    return word;
}

// Written through a pointer into space made once, six bytes per step while eight can be loaded:
// appending a character at a time checks the capacity for every one, which made a clip's encoding
// several times slower.
void encode_base64(std::string& text, std::span<std::uint8_t const> bytes, Base64Alphabet const& alphabet, bool pad)
{
    std::size_t const whole = bytes.size() / 3;
    std::size_t const rest = bytes.size() - whole * 3;
    // Without padding, one byte left over takes two digits and two bytes take three. Five bytes
    // thus make 4 + 4 characters with padding and 4 + 3 without.
    std::size_t const tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
    std::size_t const start = text.size();
    // The text may already hold something, which is kept. The resize comes before out is taken
    // because it can move the buffer.
    text.resize(start + whole * 4 + tail);
    char* out = text.data() + start;
    std::uint8_t const* in = bytes.data();
    std::uint8_t const* const end = in + whole * 3;
    auto const& pairs = alphabet.pairs;
    // Eight bytes are loaded but six used: the shifts 52, 40, 28 and 16 take the top 48 bits, and
    // the lowest two bytes are loaded again in the next step. The test on 8 keeps the load inside
    // the input.
    while (end - in >= 8) {
        auto const word = load_word_big_endian(in);
        std::memcpy(out, pairs[(word >> 52) & 0xfff].data(), 2);
        std::memcpy(out + 2, pairs[(word >> 40) & 0xfff].data(), 2);
        std::memcpy(out + 4, pairs[(word >> 28) & 0xfff].data(), 2);
        std::memcpy(out + 6, pairs[(word >> 16) & 0xfff].data(), 2);
        in += 6;
        out += 8;
    }
    // Takes the whole groups the wide loop could not, at most two of them.
    for (; in < end; in += 3, out += 4) {
        std::uint32_t group = (std::uint32_t {in[0]} << 16) | (std::uint32_t {in[1]} << 8) | in[2];
        std::memcpy(out, pairs[group >> 12].data(), 2);
        std::memcpy(out + 2, pairs[group & 0xfff].data(), 2);
    }
    if (rest == 0)
        return;
    char const* digits = alphabet.digits.data();
    // The missing bytes count as zero bits. A lone "M", 0x4d, makes the group 0x4d0000, whose
    // first two digits are 19 and 16: "TQ", or "TQ==" with padding.
    std::uint32_t group = std::uint32_t {in[0]} << 16;
    if (rest == 2)
        group |= std::uint32_t {in[1]} << 8;
    *out++ = digits[(group >> 18) & 63];
    *out++ = digits[(group >> 12) & 63];
    if (rest == 2)
        *out++ = digits[(group >> 6) & 63];
    if (pad)
        for (std::size_t n = rest; n < 3; ++n)
            *out++ = '=';
}

std::string encode_base64(std::span<std::uint8_t const> bytes, Base64Alphabet const& alphabet, bool pad)
{
    std::string text;
    encode_base64(text, bytes, alphabet, pad);
    return text;
}

// Visible ASCII is quoted as it is; blanks, control characters and bytes from 0x7f up are given in
// hexadecimal, so that a newline reads as "byte 0x0a" and does not break the message.
std::unexpected<Error> bad_character(std::string_view kind, char c, std::size_t offset)
{
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f)
        return failf(ErrorKind::Parse, "invalid {}: character '{}' at offset {}", kind, c, offset);
    return failf(ErrorKind::Parse, "invalid {}: byte 0x{:02x} at offset {}", kind, byte, offset);
}

// Each digit's six bits already at their place in a group of three bytes, a character outside
// the alphabet as a bit above them: a group is four look-ups, three ORs and one test.
using PlacedTable = std::array<std::array<std::uint32_t, 256>, 4>;
// Four digits fill bits 0 to 23, so this bit survives the OR whichever of them is bad, and a
// single comparison finds it.
constexpr std::uint32_t NOT_PLACED = 1U << 24;

// Place 0 is shifted by 18 bits and place 3 by none: 'W', which is 22, becomes 0x16000 at place 1.
constexpr PlacedTable placed_table(std::string_view alphabet)
{
    PlacedTable table {};
    for (std::size_t place = 0; place < table.size(); ++place) {
        table[place].fill(NOT_PLACED);
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            table[place][static_cast<unsigned char>(alphabet[i])]
                = static_cast<std::uint32_t>(i << (18 - 6 * place));
    }
    return table;
}

constexpr PlacedTable STANDARD_PLACED = placed_table(STANDARD_ALPHABET);
constexpr PlacedTable URL_PLACED = placed_table(URL_ALPHABET);

// digits and placed must describe the same alphabet, because the search for a bad character relies
// on the two agreeing. kind is the format's name in error messages.
struct Base64Decoding {
    DecodeTable const& digits;
    PlacedTable const& placed;
    std::string_view kind;
};

// Decodes digits only (no padding); `digits.size() % 4` must not be 1. Four digits per step into
// bytes made once; a group with a stray character is looked through again for its offset.
Result<Bytes> decode_digits(std::string_view digits, Base64Decoding const& decoding)
{
    auto const& table = decoding.digits;
    auto const& placed = decoding.placed;
    auto const kind = decoding.kind;
    std::size_t const whole = digits.size() / 4;
    std::size_t const rest = digits.size() % 4;
    // Two digits left over give one byte and three give two: 7 digits make 3 + 2 = 5 bytes.
    Bytes bytes(whole * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* out = bytes.data();
    auto const* in = reinterpret_cast<unsigned char const*>(digits.data());
    for (std::size_t n = 0; n < whole; ++n, in += 4, out += 3) {
        std::uint32_t const group = placed[0][in[0]] | placed[1][in[1]] | placed[2][in[2]] | placed[3][in[3]];
        if (group >= NOT_PLACED) {
            // The loop needs no end condition: the test above has shown that one of these four
            // digits is outside the alphabet.
            for (std::size_t i = n * 4;; ++i)
                if (table[static_cast<unsigned char>(digits[i])] == NOT_A_DIGIT)
                    return bad_character(kind, digits[i], i);
        }
        // Every group but the last stores four bytes where three belong, the next one writing
        // over the fourth: one store costs less than three.
        if (n + 1 < whole) {
            // The shift moves the three bytes to the top of the word, so that after the swap they
            // lie in memory in order with a zero behind them. For the last group that zero could
            // fall past the end of the buffer, hence the separate stores below.
            auto word = group << 8;
            if constexpr (std::endian::native == std::endian::little)
                word = std::byteswap(word);
            std::memcpy(out, &word, sizeof word);
        } else {
            out[0] = static_cast<std::uint8_t>(group >> 16);
            out[1] = static_cast<std::uint8_t>(group >> 8);
            out[2] = static_cast<std::uint8_t>(group);
        }
    }
    std::uint32_t group = 0;
    for (std::size_t i = whole * 4; i < digits.size(); ++i) {
        std::int8_t value = table[static_cast<unsigned char>(digits[i])];
        if (value == NOT_A_DIGIT)
            return bad_character(kind, digits[i], i);
        group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Two digits carry one byte and four spare bits, three carry two bytes and two spare bits.
    if (rest == 2) {
        // Otherwise several texts would decode to the same bytes: "TQ" and "TR" both carry 0x4d,
        // but 'R' is 17 and leaves a spare bit set, so it is refused.
        if ((group & 0x0f) != 0)
            return failf(ErrorKind::Parse, "invalid {}: unused bits at the end are not zero", kind);
        out[0] = static_cast<std::uint8_t>(group >> 4);
    } else if (rest == 3) {
        if ((group & 0x03) != 0)
            return failf(ErrorKind::Parse, "invalid {}: unused bits at the end are not zero", kind);
        // Three digits are 18 bits: the first byte lies above bit 10, the second above bit 2.
        out[0] = static_cast<std::uint8_t>(group >> 10);
        out[1] = static_cast<std::uint8_t>(group >> 2);
    }
    return bytes;
}

constexpr Base64Decoding STANDARD_DECODING {STANDARD_TABLE, STANDARD_PLACED, "base64"};
constexpr Base64Decoding URL_DECODING {URL_TABLE, URL_PLACED, "base64url"};

// Accepts both cases and answers -1 for anything else, which callers test for before they shift.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    return encode_base64(bytes, BASE64_STANDARD, true);
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(bytes_of(bytes));
}

// Adds to the caller's text without a temporary string. Each call pads its own end, so pieces join
// into one decodable text only if all but the last are a multiple of 3 bytes long.
void base64_append(std::string& text, std::span<std::uint8_t const> bytes)
{
    encode_base64(text, bytes, BASE64_STANDARD, true);
}

Result<Bytes> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return failf(ErrorKind::Parse, "invalid base64: length {} is not a multiple of 4", text.size());
    std::size_t padding = 0;
    // The test against the size keeps empty text from being indexed. With a length divisible by 4
    // and at most two '=' removed, the remainder is 0, 3 or 2, never the 1 that decode_digits
    // cannot take.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string_view digits = text.substr(0, text.size() - padding);
    // A third '=' or one in the middle shows up as a character outside the alphabet.
    return decode_digits(digits, STANDARD_DECODING);
}

std::string base64url_encode(std::span<std::uint8_t const> bytes)
{
    return encode_base64(bytes, BASE64_URL, false);
}

std::string base64url_encode(std::string_view bytes)
{
    return base64url_encode(bytes_of(bytes));
}

Result<Bytes> base64url_decode(std::string_view text)
{
    // A single digit left over holds six bits, too few for a byte. Padding is not accepted here:
    // '=' is outside the alphabet and is reported as a bad character.
    if (text.size() % 4 == 1)
        return failf(ErrorKind::Parse, "invalid base64url: length {} cannot be decoded", text.size());
    return decode_digits(text, URL_DECODING);
}

std::string hex_encode(std::span<std::uint8_t const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

std::string hex_encode(std::string_view bytes)
{
    return hex_encode(bytes_of(bytes));
}

// Takes digits of either case, and gives the offset of the exact digit that is wrong, not of its
// pair.
Result<Bytes> hex_decode(std::string_view text)
{
    if (text.size() % 2 != 0)
        return failf(ErrorKind::Parse, "invalid hexadecimal: odd number of digits ({})", text.size());
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        if (high < 0)
            return bad_character("hexadecimal", text[i], i);
        int low = hex_value(text[i + 1]);
        if (low < 0)
            return bad_character("hexadecimal", text[i + 1], i + 1);
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. Letters,
// digits and the characters in kept stay; with blank_as_plus and nothing kept, "a b+" becomes
// "a+b%2B", so a real plus stays distinct from a blank.
std::string percent_encode(std::string_view text, std::string_view kept, bool blank_as_plus)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // Plain ranges instead of isalnum, whose answer depends on the locale.
        bool const plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z')
            || (byte >= 'A' && byte <= 'Z') || kept.find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else if (blank_as_plus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    return out;
}

// Never fails: a '%' without two hexadecimal digits behind it is copied as it stands, so "100%"
// and "%zz" come back unchanged.
std::string percent_decode(std::string_view text, bool plus_as_blank)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // Ensures that both digits exist before they are read.
        if (c == '%' && text.size() - i >= 3) {
            int const high = hex_value(text[i + 1]);
            int const low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>((high << 4) | low);
                // Steps over the two digits, and the loop's own increment over the '%'. The
                // continue also keeps a decoded "%2B" a plus, even when plus_as_blank is set.
                i += 2;
                continue;
            }
        }
        bytes += plus_as_blank && c == '+' ? ' ' : c;
    }
    return bytes;
}

// Goes through the input once and never looks at inserted text again, so the '&' in a replacement
// is not escaped a second time. If a character is listed twice, the first entry counts.
std::string escape_characters(std::string_view text, std::span<Escape const> escapes)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto const escape = std::ranges::find(escapes, c, &Escape::character);
        if (escape != escapes.end())
            out += escape->text;
        else
            out += c;
    }
    return out;
}

// The three basic escapes come first, so an entry in quotes for one of them has no effect. "<a&b"
// becomes "&lt;a&amp;b"; quotation marks are left alone unless the caller passes them.
std::string escape_markup(std::string_view text, std::initializer_list<Escape> quotes)
{
    std::vector<Escape> escapes = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
    escapes.insert(escapes.end(), quotes);
    return escape_characters(text, escapes);
}

} // namespace qlm::encoding
