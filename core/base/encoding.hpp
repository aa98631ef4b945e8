#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 and hexadecimal texts. The decoders are strict: a text that another encoder would not
// have written byte for byte (wrong length, stray characters, missing or extra padding, non-zero
// unused bits) is refused, so every byte string has exactly one accepted text.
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

} // namespace qlm::encoding
