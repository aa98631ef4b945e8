#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 and hexadecimal texts, percent-encoding and the escaping of characters. The base64 and
// hexadecimal decoders are strict: a text that another encoder would not have written byte for
// byte (wrong length, stray characters, missing or extra padding, non-zero unused bits) is
// refused, so every byte string has exactly one accepted text.
namespace qlm::encoding {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, for the functions that take bytes.
inline std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// Standard alphabet ('+', '/') with '=' padding.
std::string base64_encode(std::span<std::uint8_t const> bytes);
std::string base64_encode(std::string_view bytes);
// The same text added at the end of `text`, for answers that carry it among other text.
void base64_append(std::string& text, std::span<std::uint8_t const> bytes);
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ('-', '_') without padding.
std::string base64url_encode(std::span<std::uint8_t const> bytes);
std::string base64url_encode(std::string_view bytes);
Result<Bytes> base64url_decode(std::string_view text);

// Two lower-case digits per byte, high half first.
std::string hex_encode(std::span<std::uint8_t const> bytes);
std::string hex_encode(std::string_view bytes);
// Digits of either case; an odd count or any other character is refused.
Result<Bytes> hex_decode(std::string_view text);

// ASCII letters, digits and the bytes of `kept` as they are; a blank as "+" when asked; every
// other byte as "%" and two upper-case hexadecimal digits. Each address piece names its own `kept`.
std::string percent_encode(std::string_view text, std::string_view kept, bool blank_as_plus = false);
// Each "%" followed by two hexadecimal digits (either case) as the byte they give, each "+" as a
// blank when asked; every other byte, a "%" without two digits after it included, as it is. The
// bytes need not be UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

// A character and the text written in its place.
struct Escape {
    char character;
    std::string_view text;
};

// The text with each character of `escapes` written as its replacement, every other byte as it is.
std::string escape_characters(std::string_view text, std::span<Escape const> escapes);

// Markup text: '&', '<' and '>' as "&amp;", "&lt;" and "&gt;", and each character of `quotes` as
// its entity. Quotes differ by where the text goes, so callers name them.
std::string escape_markup(std::string_view text, std::initializer_list<Escape> quotes = {});

} // namespace qlm::encoding
